// The rate limit of pairing attempts: every start counts as a failure until
// its finish succeeds, and with maxFailures failures within the last `window`
// further starts are refused until the oldest of them leaves the window.
// Thread-safe; the caller passes the time so that tests can drive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace Oblinor {

class PairingLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // One accepted start, handed back to succeeded() when its finish succeeds.
    struct Ticket {
        std::uint64_t id = 0;
    };

    static constexpr std::size_t kMaxFailures = 10;
    static constexpr std::chrono::seconds kWindow{60};

    // maxFailures is at least 1.
    explicit PairingLimiter(std::size_t maxFailures = kMaxFailures, Clock::duration window = kWindow);

    // A ticket for a new attempt at `now` (counted as a failure from now on),
    // or nothing when maxFailures failures already lie within the window.
    std::optional<Ticket> tryStart(Clock::time_point now);

    // The attempt of `ticket` succeeded: it no longer counts. A ticket that
    // has already left the window, or is passed twice, changes nothing.
    void succeeded(Ticket ticket);

    // Whole seconds (rounded up) from `now` until a start would be accepted;
    // zero when one would be accepted now.
    std::chrono::seconds retryAfter(Clock::time_point now) const;

private:
    struct Failure {
        std::uint64_t ticket;
        Clock::time_point startedAt;
    };

    // Whether `failure` still counts at `now`.
    bool inWindow(const Failure& failure, Clock::time_point now) const;

    const std::size_t maxFailures_;
    const Clock::duration window_;

    mutable std::mutex mutex_;  // guards failures_ and nextTicket_
    std::vector<Failure> failures_;  // the starts not yet succeeded, some maybe out of the window
    std::uint64_t nextTicket_ = 1;
};

}  // namespace Oblinor
