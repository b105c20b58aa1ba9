#include "Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace oblinor {

namespace {

constexpr size_t kReadBlock = 256 * 1024;  // large enough for full speed, small beside a transfer

// Reads `fd` from its current offset to its end into `digest`; false on a read error.
bool hashToEnd(int fd, Sha256& digest, std::vector<char>& buffer) {
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            digest.update(buffer.data(), static_cast<size_t>(got));
            continue;
        }
        if (got == 0) return true;
        if (errno != EINTR) return false;
    }
}

bool sameFile(int fd, const std::string& path) {
    struct stat open {}, named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
    if (context_->ok && size > 0) context_->ok = EVP_DigestUpdate(context_->md, data, size) == 1;
}

std::string Sha256::hex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context_->ok || EVP_DigestFinal_ex(context_->md, value, &length) != 1) return {};
    context_->ok = false;  // finished: a second call reports the failure instead of a wrong digest
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[value[i] >> 4];
        out += digits[value[i] & 0xf];
    }
    return out;
}

std::string sha256Descriptor(int fd) {
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return {};
    Sha256 digest;
    std::vector<char> buffer(kReadBlock);
    return hashToEnd(fd, digest, buffer) ? digest.hex() : std::string();
}

std::string sha256File(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string digest = sha256Descriptor(fd);
    ::close(fd);
    return digest;
}

GrowingFileDigest::GrowingFileDigest(std::function<std::string()> findPath)
    : findPath_(std::move(findPath)), thread_([this] { follow(); }) {}

GrowingFileDigest::~GrowingFileDigest() {
    if (thread_.joinable()) finish("");
}

// Waits for the file to appear, then hashes what has landed, polling for more
// until the writer is done; the descriptor keeps the file across its rename.
void GrowingFileDigest::follow() {
    Sha256 digest;
    std::vector<char> buffer(kReadBlock);
    bool readable = true;
    for (;;) {
        const bool lastPass = written_.load();
        if (fd_ < 0) {
            std::string path = findPath_();
            if (!path.empty()) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd_ >= 0) readable = readable && hashToEnd(fd_, digest, buffer);
        if (lastPass) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd_ >= 0 && readable) digest_ = digest.hex();
}

std::string GrowingFileDigest::finish(const std::string& finalPath) {
    written_ = true;
    thread_.join();
    std::string digest;
    if (fd_ >= 0 && !finalPath.empty() && sameFile(fd_, finalPath))
        digest = digest_;
    else if (!finalPath.empty())
        digest = sha256File(finalPath);  // followed no file, or another one
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return digest;
}

DigestWorker::DigestWorker() : thread_([this] { run(); }) {}

DigestWorker::~DigestWorker() { stop(); }

void DigestWorker::add(int fd, std::function<void(const std::string&)> done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            jobs_.push_back({fd, std::move(done)});
            wake_.notify_one();
            return;
        }
    }
    // Stopped: report on the caller's thread rather than lose the job.
    std::string digest = sha256Descriptor(fd);
    if (fd >= 0) ::close(fd);
    done(digest);
}

void DigestWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void DigestWorker::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and every job is done
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        std::string digest = sha256Descriptor(job.fd);
        if (job.fd >= 0) ::close(job.fd);
        job.done(digest);
    }
}

}  // namespace oblinor
