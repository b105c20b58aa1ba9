// SHA-256 checksums of transferred files, shown by serve and ctl so that both
// ends of a transfer can be compared. The digest is the crypto library's
// (libcrypto's EVP interface, which uses the CPU's SHA instructions where
// there are any); the pieces here only decide when a file is read.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace oblinor {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size);
    std::string hex();  // finishes the digest; empty when the crypto library failed

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hex digest of a file's contents, or empty when it cannot be read.
std::string sha256File(const std::string& path);
// The same for an open descriptor, read from offset 0; the descriptor stays open.
std::string sha256Descriptor(int fd);

// Hashes a file while another party is still writing it, so that the digest
// is ready soon after the last byte lands. `findPath` names the file being
// written (empty until it exists); once finish() is called the file's final
// name is `finalPath`: it is read to its end and, when `finalPath` turned out
// to be another file than the one followed, hashed again from there.
// Thread: one of its own, started by the constructor, joined by finish().
class GrowingFileDigest {
public:
    explicit GrowingFileDigest(std::function<std::string()> findPath);
    ~GrowingFileDigest();
    GrowingFileDigest(const GrowingFileDigest&) = delete;
    GrowingFileDigest& operator=(const GrowingFileDigest&) = delete;
    std::string finish(const std::string& finalPath);

private:
    void follow();

    std::function<std::string()> findPath_;
    std::atomic<bool> written_{false};
    int fd_ = -1;  // owned by the thread until it is joined
    std::string digest_;
    std::thread thread_;
};

// Hashes files one after another on a thread of its own and hands each digest
// to the job's callback (called on that thread, with no lock held). Used where
// a digest must not hold up whoever handed over the file. stop() finishes the
// queued jobs and joins the thread; the destructor calls it.
class DigestWorker {
public:
    DigestWorker();
    ~DigestWorker();
    DigestWorker(const DigestWorker&) = delete;
    DigestWorker& operator=(const DigestWorker&) = delete;
    // Takes ownership of `fd` (closed after hashing); fd < 0 reports "".
    void add(int fd, std::function<void(const std::string& digest)> done);
    void stop();

private:
    struct Job {
        int fd;
        std::function<void(const std::string&)> done;
    };
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace oblinor
