/*
 * Answers trust questions from an in-memory list that mirrors a JSON file shared between
 * processes. Every public operation takes the mutex first; a question then compares the file's
 * stamp with the remembered one and rereads only on a difference. Edits take a lock file as well,
 * refresh, change a copy and write it out, and memory adopts the copy only once the write
 * succeeded.
 */
#include "secure/TrustStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "secure/StateFiles.h"

namespace Oblinor {

namespace {

// Lowercase only: fingerprints are compared as plain strings, so an uppercase spelling would be a
// different key.
bool isFingerprint(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An exclusive flock on `path` while it lives (the file is made 0600 if missing).
class FileLock {
public:
    explicit FileLock(const std::string& path)
        : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (fd < 0) return;
        int locked;
        // flock blocks until the other holder lets go; a signal can end that wait early with
        // EINTR, which is no failure.
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            ::close(fd);
            // Makes held() false and keeps the destructor from closing the descriptor twice.
            fd = -1;
        }
    }
    ~FileLock() {
        if (fd >= 0) ::close(fd);  // also releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd;
};

}  // namespace

bool TrustStore::FileStamp::operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

TrustStore::FileStamp TrustStore::stampOf(const std::string& path) {
    struct stat status {};
    FileStamp stamp;
    // A missing file keeps the default size of -1, which no real file has, so "missing" equals
    // "missing" but differs from an empty file.
    if (::stat(path.c_str(), &status) == 0) {
        stamp.device = status.st_dev;
        stamp.inode = status.st_ino;
        stamp.size = status.st_size;
        stamp.modified = status.st_mtim;
    }
    return stamp;
}

TrustStore::TrustStore(std::string path) : path(std::move(path)) {}

bool TrustStore::load(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex);
    return readFile(error);
}

bool TrustStore::readFile(std::string& error) {
    // Taken before the read: if the file is replaced in between, the older stamp makes the next
    // refresh read again.
    const FileStamp before = stampOf(path);
    std::optional<std::string> content = readPrivateFile(path, error);
    if (!content) {
        // A missing file and a failed read both give nullopt; only the error text tells them
        // apart.
        if (!error.empty()) return false;
        pairings.clear();
        stamp = before;
        return true;
    }
    const nlohmann::json document = nlohmann::json::parse(*content, nullptr, false);
    if (!document.is_object() || !document.contains("pairings") || !document["pairings"].is_array()) {
        error = path + " does not parse";
        return false;
    }
    std::vector<Pairing> read;
    for (const nlohmann::json& entry : document["pairings"]) {
        if (!entry.is_object()) continue;
        Pairing pairing;
        pairing.fingerprint = entry.value("fingerprint", "");
        pairing.address = entry.value("address", "");
        pairing.pairedAt = entry.value("paired_at", int64_t{0});
        if (isFingerprint(pairing.fingerprint)) read.push_back(std::move(pairing));
    }
    pairings = std::move(read);
    stamp = before;
    return true;
}

bool TrustStore::refresh(std::string& error) {
    if (stampOf(path) == stamp) return true;
    // A file that another process is replacing, or that no longer parses,
    // keeps what was read last: it never widens trust.
    std::vector<Pairing> kept = pairings;
    // readFile moves the stamp only on success, so a failed reread is tried again on the next
    // call.
    if (readFile(error)) return true;
    pairings = std::move(kept);
    return false;
}

bool TrustStore::trusts(const std::string& fingerprint) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string error;
    refresh(error);
    return std::any_of(pairings.begin(), pairings.end(),
                       [&](const Pairing& pairing) { return pairing.fingerprint == fingerprint; });
}

bool TrustStore::add(const Pairing& pairing, std::string& error) {
    if (!isFingerprint(pairing.fingerprint)) {
        error = "not a certificate fingerprint";
        return false;
    }
    return change(error, [&](std::vector<Pairing>& next) {
        // Removing the old entry first keeps one entry per fingerprint; a renewed pairing moves to
        // the end.
        next.erase(std::remove_if(next.begin(), next.end(),
                                  [&](const Pairing& kept) { return kept.fingerprint == pairing.fingerprint; }),
                   next.end());
        next.push_back(pairing);
        return true;
    });
}

bool TrustStore::revoke(const std::string& fingerprint, std::string& error) {
    return change(error, [&](std::vector<Pairing>& next) {
        const std::size_t before = next.size();
        next.erase(std::remove_if(next.begin(), next.end(),
                                  [&](const Pairing& kept) { return kept.fingerprint == fingerprint; }),
                   next.end());
        if (next.size() == before) error = "not paired: " + fingerprint;
        // False makes change() skip the write.
        return next.size() != before;
    });
}

bool TrustStore::change(std::string& error, const std::function<bool(std::vector<Pairing>&)>& edit) {
    std::lock_guard<std::mutex> lock(mutex);
    // The lock sits on a file of its own because saving renames a new file over `path`, and a lock
    // on the replaced file would no longer exclude anyone.
    FileLock fileLock(path + ".lock");
    if (!fileLock.held()) {
        error = "cannot lock " + path + ".lock: " + std::strerror(errno);
        return false;
    }
    // Must come after the lock, so the edit starts from the last change of another process. An
    // unreadable file ends the change here instead of being overwritten.
    if (!refresh(error)) return false;
    std::vector<Pairing> next = pairings;
    return edit(next) && save(next, error);
}

std::vector<Pairing> TrustStore::list() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string error;
    refresh(error);
    return pairings;
}

bool TrustStore::save(const std::vector<Pairing>& next, std::string& error) {
    nlohmann::json entries = nlohmann::json::array();
    for (const Pairing& pairing : next) {
        entries.push_back({{"fingerprint", pairing.fingerprint},
                           {"address", pairing.address},
                           {"paired_at", pairing.pairedAt}});
    }
    const nlohmann::json document = {{"pairings", entries}};
    if (!writePrivateFile(path, document.dump(2) + "\n", error)) return false;
    pairings = next;
    // Remembers our own write, so the next question does not reread it.
    stamp = stampOf(path);
    return true;
}

}  // namespace Oblinor
