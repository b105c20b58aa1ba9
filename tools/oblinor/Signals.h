// SIGINT and SIGTERM for the long-running subcommands. StopSignals blocks both
// (and SIGPIPE) in the calling thread before any other thread exists, so every
// thread started later inherits the mask, and waits for them on a thread of
// its own. Waiters then sleep on one condition until a signal came, their
// own condition holds, or their deadline passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace oblinor {

class StopSignals {
public:
    // Call first thing in a subcommand, before the engine starts threads.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool stopped() const;
    int signal() const;  // the signal that arrived, 0 while none
    // Wakes the waiters to check their condition again.
    void notify();
    // Returns when a signal arrives, `done()` holds (checked after each notify)
    // or the deadline passes (none: wait without end). True when `done()` holds.
    bool waitUntil(const std::function<bool()>& done,
                   std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int signal_ = 0;
    std::thread thread_;
};

}  // namespace oblinor
