// The peers a secure engine trusts, kept in the state directory as
// pairings.json. Every change is written before it is reported. Readers see
// it at once, also a change that another process made to the same file (a
// revocation by `oblinor pairings --revoke` while `oblinor serve` runs): each
// question first looks whether the file changed since it was read. The
// control server asks for every request, so a revoked peer is refused on its
// kept-alive connection too. Changes are read, made and written under a lock
// on the file (flock on pairings.json.lock), so that two processes that
// change it at once lose neither change. Thread-safe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Oblinor/Records.h"

namespace Oblinor {

class TrustStore {
public:
    explicit TrustStore(std::string path);

    // Reads the file; a missing file is an empty list.
    bool load(std::string& error);
    bool trusts(const std::string& fingerprint);
    // Adds the pairing, or renews the one with its fingerprint.
    bool add(const Pairing& pairing, std::string& error);
    // False when the fingerprint was not trusted or the change not kept.
    bool revoke(const std::string& fingerprint, std::string& error);
    std::vector<Pairing> list();

private:
    // What identifies the file's content as last read or written.
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        bool operator==(const FileStamp& other) const;
    };
    static FileStamp stampOf(const std::string& path);
    // With `mutex` held: rereads the file when its stamp changed.
    bool refresh(std::string& error);
    bool readFile(std::string& error);                          // with `mutex` held
    // Rereads, edits and writes the list under `mutex` and the file lock;
    // `edit` returns false (with `error` set) to change nothing.
    bool change(std::string& error, const std::function<bool(std::vector<Pairing>&)>& edit);
    bool save(const std::vector<Pairing>& next, std::string& error);  // with `mutex` and the file lock held

    const std::string path;
    std::mutex mutex;  // guards `pairings`, `stamp` and this process's use of the file
    std::vector<Pairing> pairings;
    FileStamp stamp;
};

}  // namespace Oblinor
