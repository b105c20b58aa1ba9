// The bytes between one TLS connection and its socket: what its BIO reads and
// writes (see SocketBio).
//
// Normally each read and write is one system call on the caller's thread,
// which never waits (MSG_DONTWAIT) and never raises SIGPIPE (MSG_NOSIGNAL).
//
// A large body can move with a pump instead: a thread of its own that sends
// and receives on the socket through two bounded queues, so that the
// caller's thread seals and opens the TLS records while the kernel copies
// the previous ones beside it, on another core, rather than one after the
// other. While the pump runs, reads and writes only take from and add to the
// queues; one that would wait says so (WouldBlock) and the caller waits with
// waitPumped() and its own deadline. Received bytes that TLS has not taken
// when the pump stops stay queued and are read first.
//
// Used by the thread that owns the TLS connection, and by the pump.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "secure/ByteRing.h"

namespace Oblinor {

class SocketChannel {
public:
    using Clock = std::chrono::steady_clock;
    enum class Io { Done, WouldBlock, Ended, Failed };

    // What the pump may hold: received bytes waiting for TLS, and sealed
    // records waiting for the socket.
    static constexpr std::size_t kPumpInputBytes = 512 * 1024;
    static constexpr std::size_t kPumpOutputBytes = 512 * 1024;
    // Each wake-up of a thread that sleeps costs the waker a system call and
    // the sleeper a trip through the scheduler: the pump is woken for this
    // much room or output at least (or when its peer waits for it), and so is
    // a writer waiting for room.
    static constexpr std::size_t kPumpWakeBytes = 256 * 1024;

    explicit SocketChannel(int socket) : sock(socket) {}
    ~SocketChannel();  // abandons a pump that still runs
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    int socket() const { return sock; }
    // For the BIO: `n` is set when Done (a read of 0 bytes is Ended).
    Io read(char* into, std::size_t size, std::size_t& n);
    Io write(const char* data, std::size_t size, std::size_t& n);
    // Bytes received and not yet read: no poll on the socket can see them.
    bool hasQueuedInput() const;

    // Starts the pump unless it runs; false when no thread could be started
    // (reads and writes then stay direct).
    bool startPump();
    bool pumping() const { return pump.joinable(); }
    // While the pump runs, written bytes may wait for more before the pump is
    // woken for them: this wakes it for what is queued. A writer calls it
    // when it has written what it meant to (waits do it too).
    void flush();
    // While the pump runs: waits until a read (POLLIN) or a write (POLLOUT)
    // would not say WouldBlock, or `deadline`. False at the deadline.
    bool waitPumped(short events, Clock::time_point deadline);
    // Sends what is queued by `deadline` and stops the pump. False when some
    // of it could not be sent (the connection is then of no further use).
    bool stopPump(Clock::time_point deadline);

private:
    void runPump();
    void sendSome();
    void receiveSome();
    void wakePump();
    void wakeForOutput();  // with `lock` held
    // With `lock` held: a read (POLLIN) or a write with `room` (POLLOUT) would not wait.
    bool readyFor(short events, std::size_t room) const;

    const int sock;
    std::thread pump;  // runPump(), between startPump() and stopPump()
    int wake = -1;     // an eventfd: the pump's interest changed

    mutable std::mutex lock;  // guards what follows
    std::condition_variable progress;
    ByteRing input;   // the pump receives, read() takes
    ByteRing output;  // write() adds, the pump sends
    bool inputEnded = false;  // the peer closed its side
    bool failed = false;      // a send or receive failed: the connection is done
    bool stopRequested = false;
    bool abandon = false;  // stop at once, queued output or not
    bool pumpEnded = false;
    bool pumpWaitsForRoom = false;    // it sleeps until woken for room in `input`
    bool pumpWaitsForOutput = false;  // it sleeps until woken for output
    short waitingFor = 0;             // what waitPumped() waits for, 0 when it does not
};

}  // namespace Oblinor
