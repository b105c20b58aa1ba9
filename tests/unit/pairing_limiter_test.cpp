// The rate limit of pairing starts, on a clock the test sets.
#include "secure/PairingLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Oblinor;
using namespace std::chrono_literals;

namespace {

const PairingLimiter::Clock::time_point kT0 = PairingLimiter::Clock::time_point() + 1000s;

}  // namespace

TEST(PairingLimiter, TenFailedStartsRefuseFurtherStartsUntilTheWindowFreesASlot) {
    PairingLimiter limiter;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(limiter.retryAfter(kT0 + i * 1s), 0s) << i;
        EXPECT_TRUE(limiter.tryStart(kT0 + i * 1s).has_value()) << i;
    }
    struct {
        PairingLimiter::Clock::duration at;  // after kT0
        bool started;
        std::chrono::seconds retryAfterBefore;  // retryAfter(at) before the try
    } const steps[] = {
        {10s, false, 50s},                 // the first start leaves the window at 60 s
        {59s + 500ms, false, 1s},          // rounded up
        {60s, true, 0s},                   // the first one left
        {60s, false, 1s},                  // the slot is taken again; the second leaves at 61 s
        {61s, true, 0s},
        {200s, true, 0s},                  // all have left
    };
    for (const auto& step : steps) {
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count();
        EXPECT_EQ(limiter.retryAfter(kT0 + step.at), step.retryAfterBefore) << "at " << at << " ms";
        EXPECT_EQ(limiter.tryStart(kT0 + step.at).has_value(), step.started) << "at " << at << " ms";
    }
}

TEST(PairingLimiter, SucceededStartsDoNotCount) {
    PairingLimiter limiter;
    for (int i = 0; i < 50; ++i) {
        const auto ticket = limiter.tryStart(kT0);
        ASSERT_TRUE(ticket.has_value()) << i;
        limiter.succeeded(*ticket);
    }
    std::vector<PairingLimiter::Ticket> failed;
    for (int i = 0; i < 10; ++i) {
        const auto ticket = limiter.tryStart(kT0);
        ASSERT_TRUE(ticket.has_value()) << i;
        failed.push_back(*ticket);
    }
    EXPECT_FALSE(limiter.tryStart(kT0).has_value());
    EXPECT_EQ(limiter.retryAfter(kT0), 60s);

    // A late success frees its slot at once, and only once.
    limiter.succeeded(failed[3]);
    limiter.succeeded(failed[3]);
    EXPECT_EQ(limiter.retryAfter(kT0), 0s);
    EXPECT_TRUE(limiter.tryStart(kT0).has_value());
    EXPECT_FALSE(limiter.tryStart(kT0).has_value());
}

TEST(PairingLimiter, ConcurrentStartsGetExactlyTheLimit) {
    PairingLimiter limiter;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (limiter.tryStart(kT0)) ++started;
            (void)limiter.retryAfter(kT0);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(started.load(), 10);
    EXPECT_EQ(limiter.retryAfter(kT0), 60s);
}
