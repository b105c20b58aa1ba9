// Writes a file's bytes on a thread of its own, so that the thread that
// receives them (and, over TLS, opens their records) never waits for the
// kernel to copy them into the file. Bytes are gathered into blocks of
// kBlockBytes; at most kBlocksInFlight of them wait for the writer, and
// add() waits for room beyond that. A write that fails is reported by the
// next add() and by finish(); nothing after it is written.
// Used by one thread (and its writer).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace Oblinor {

class WriteBehind {
public:
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    static constexpr std::size_t kBlocksInFlight = 4;

    // Writes to `fd` (not owned) from the current offset on.
    explicit WriteBehind(int fd);
    ~WriteBehind();  // finishes
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // False once a write has failed.
    bool add(const char* data, std::size_t size);
    // Writes what is left and waits for the writer to end: false when any write failed.
    bool finish();

private:
    void hand(std::vector<char> block);  // to the writer; waits for room
    void run();

    const int fd;
    std::vector<char> gathering;  // the block being filled, the caller's own
    bool finished = false;

    std::mutex lock;  // guards what follows
    std::condition_variable changed;
    std::deque<std::vector<char>> blocks;  // handed, oldest first
    std::vector<std::vector<char>> spare;  // written, for reuse
    bool ending = false;
    bool failed = false;

    std::thread writer;  // run(), from the constructor to finish()
};

}  // namespace Oblinor
