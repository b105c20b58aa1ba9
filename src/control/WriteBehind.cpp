/*
 * Carries a byte stream to a file descriptor through a queue of blocks between the calling thread
 * and a writer thread. add() fills a block, hand() queues it, and run() writes it and gives the
 * emptied buffer back for add() to fill again. One mutex and one condition variable serve both
 * directions. finish() comes last: it hands over the partial block, then lets the writer drain the
 * queue and joins it.
 */
#include "control/WriteBehind.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>


namespace Oblinor {

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, since retrying a write that makes no progress could loop
        // forever.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

WriteBehind::WriteBehind(int fd) : fd(fd) {
    try {
        writer = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to spare: the caller's thread writes each block itself.
    }
}

WriteBehind::~WriteBehind() { finish(); }

bool WriteBehind::add(const char* data, std::size_t size) {
    if (finished) return false;
    while (size > 0) {
        if (gathering.capacity() < kBlockBytes) {
            std::lock_guard<std::mutex> guard(lock);
            if (!spare.empty()) {
                gathering.swap(spare.back());
                spare.pop_back();
            }
        }
        gathering.reserve(kBlockBytes);
        // With an empty buffer, 300 KiB leaves as one block of 262144 bytes, and the other 45056
        // stay gathered for a later add() or finish().
        const std::size_t n = std::min(size, kBlockBytes - gathering.size());
        gathering.insert(gathering.end(), data, data + n);
        data += n;
        size -= n;
        if (gathering.size() == kBlockBytes) {
            hand(std::move(gathering));
            gathering = std::vector<char>();
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    return !failed;
}

void WriteBehind::hand(std::vector<char> block) {
    if (!writer.joinable()) {
        const bool written = writeAll(fd, block.data(), block.size());
        std::lock_guard<std::mutex> guard(lock);
        if (!written) failed = true;
        return;
    }
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return blocks.size() < kBlocksInFlight || failed; });
    if (failed) return;  // nothing after a failed write is written
    blocks.push_back(std::move(block));
    changed.notify_all();
}

bool WriteBehind::finish() {
    if (!finished) {
        finished = true;
        if (!gathering.empty()) hand(std::move(gathering));
        {
            // Set under the lock; otherwise the writer could test its condition, miss the change
            // and sleep through the notification, and join() would never return.
            std::lock_guard<std::mutex> guard(lock);
            ending = true;
        }
        changed.notify_all();
        if (writer.joinable()) writer.join();
    }
    std::lock_guard<std::mutex> guard(lock);
    return !failed;
}

void WriteBehind::run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return !blocks.empty() || ending; });
        if (blocks.empty()) return;  // ending, and all written
        std::vector<char> block = std::move(blocks.front());
        blocks.pop_front();
        // After a failure the writer still takes blocks off the queue, but drops them unwritten.
        const bool skip = failed;
        guard.unlock();
        const bool written = skip || writeAll(fd, block.data(), block.size());
        // clear() keeps the capacity, so add() can refill the buffer without allocating.
        block.clear();
        guard.lock();
        if (!written) failed = true;
        if (spare.size() < kBlocksInFlight) spare.push_back(std::move(block));
        changed.notify_all();
    }
}

}  // namespace Oblinor
