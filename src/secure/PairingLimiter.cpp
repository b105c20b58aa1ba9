#include "secure/PairingLimiter.h"

#include <algorithm>

namespace Oblinor {

PairingLimiter::PairingLimiter(std::size_t maxFailures, Clock::duration window)
    : maxFailures_(std::max<std::size_t>(maxFailures, 1)), window_(window) {}

bool PairingLimiter::inWindow(const Failure& failure, Clock::time_point now) const {
    return failure.startedAt + window_ > now;
}

std::optional<PairingLimiter::Ticket> PairingLimiter::tryStart(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.erase(std::remove_if(failures_.begin(), failures_.end(),
                                   [&](const Failure& failure) { return !inWindow(failure, now); }),
                    failures_.end());
    if (failures_.size() >= maxFailures_) return std::nullopt;
    const Ticket ticket{nextTicket_++};
    failures_.push_back({ticket.id, now});
    return ticket;
}

void PairingLimiter::succeeded(Ticket ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.erase(std::remove_if(failures_.begin(), failures_.end(),
                                   [&](const Failure& failure) { return failure.ticket == ticket.id; }),
                    failures_.end());
}

std::chrono::seconds PairingLimiter::retryAfter(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Callers read the clock before taking the lock, so starts may be stored
    // slightly out of time order: sort the ones that still count.
    std::vector<Clock::time_point> starts;
    for (const Failure& failure : failures_)
        if (inWindow(failure, now)) starts.push_back(failure.startedAt);
    if (starts.size() < maxFailures_) return std::chrono::seconds(0);
    std::sort(starts.begin(), starts.end());
    // A slot frees when this one leaves the window (and all older ones with it).
    const Clock::time_point freeing = starts[starts.size() - maxFailures_];
    const Clock::duration wait = freeing + window_ - now;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(seconds, std::chrono::seconds(1));
}

}  // namespace Oblinor
