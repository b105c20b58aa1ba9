// The timestamps of the RTSP server's live media: sequences of pushes (the
// stream, the pipeline's running time or none while it does not play, the
// caller's timestamp, the frame's length) and the stamp each must get.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtsp/LiveClock.h"

namespace {

using Quarnel::rtsp::LiveClock;

constexpr uint64_t kMs = 1000000;      // ns
constexpr uint64_t P = 33333333;       // a video frame at 30 per second, ns
constexpr uint64_t A = 20 * kMs;       // an audio chunk of 20 ms
constexpr uint64_t NP = LiveClock::kNotPlaying;
constexpr LiveClock::Stream V = LiveClock::kVideo;
constexpr LiveClock::Stream S = LiveClock::kAudio;

struct Push {
    LiveClock::Stream stream;
    uint64_t running;    // ns, or NP
    uint64_t timestamp;  // the caller's, µs; 0 for none
    uint64_t duration;   // ns
    uint64_t stamp;      // expected, ns
};

struct Case {
    const char* name;
    std::vector<Push> pushes;
};

const Case kCases[] = {
    {"frames pushed while the media prerolls are spaced by the frame period",
     {{V, NP, 0, P, 0}, {V, NP, 0, P, P}, {V, NP, 0, P, 2 * P}, {V, NP, 0, P, 3 * P}}},
    {"audio chunks while it prerolls are spaced by their lengths",
     {{S, NP, 0, A, 0}, {V, NP, 0, P, 0}, {S, NP, 0, A, A}, {S, NP, 0, 2 * A, 2 * A}, {S, NP, 0, A, 4 * A},
      {V, NP, 0, P, P}}},
    {"frames while it plays take the running time",
     {{V, 5 * kMs, 0, P, 5 * kMs}, {V, 38 * kMs, 0, P, 38 * kMs}, {S, 39 * kMs, 0, A, 39 * kMs}}},
    {"playing goes on after the prerolled frames, keeping the spacing",
     {{V, NP, 0, P, 0}, {V, NP, 0, P, P}, {V, NP, 0, P, 2 * P},
      {V, 1 * kMs, 0, P, 3 * P}, {V, 1 * kMs + P, 0, P, 4 * P}, {V, 1 * kMs + 3 * P, 0, P, 6 * P}}},
    {"a preroll that the running time has passed leaves it as it is",
     {{V, NP, 0, P, 0}, {V, 100 * kMs, 0, P, 100 * kMs}, {V, 133 * kMs, 0, P, 133 * kMs}}},
    {"both streams move on by how far the preroll got",
     {{V, NP, 0, P, 0}, {V, NP, 0, P, P}, {V, NP, 0, P, 2 * P},
      {S, 1 * kMs, 0, A, 3 * P}, {V, 2 * kMs, 0, P, 3 * P + 1 * kMs}}},
    {"caller time maps by the offset of the first playing frame, for both streams",
     {{V, 10 * kMs, 1000000, P, 10 * kMs}, {S, 12 * kMs, 1000000, A, 10 * kMs},
      {V, 12 * kMs, 1033333, P, 10 * kMs + 33333 * 1000}, {S, 50 * kMs, 1020000, A, 30 * kMs}}},
    {"caller time while prerolling is spaced like the rest, then mapped after it",
     {{V, NP, 1000000, P, 0}, {V, NP, 1033333, P, P},
      {V, 1 * kMs, 1066666, P, 2 * P}, {V, 2 * kMs, 1100000, P, 2 * P + 33334 * 1000}}},
    {"caller time once mapped stays mapped when the pipeline stops playing",
     {{V, 10 * kMs, 1000000, P, 10 * kMs}, {V, NP, 1100000, P, 110 * kMs}}},
    {"without caller time, a frame after playing follows the last one",
     {{V, 10 * kMs, 0, P, 10 * kMs}, {V, NP, 0, P, 10 * kMs + P}}},
    {"a stream's stamps never fall",
     {{V, 50 * kMs, 0, P, 50 * kMs}, {V, 40 * kMs, 0, P, 50 * kMs}, {S, 40 * kMs, 0, A, 40 * kMs},
      {V, 60 * kMs, 2000000, P, 60 * kMs}, {V, 61 * kMs, 1990000, P, 60 * kMs}}},
    {"caller time before the stream's start maps to 0",
     {{V, 1 * kMs, 5000, P, 1 * kMs}, {S, 1 * kMs, 2000, A, 0}}},
};

TEST(LiveClock, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        LiveClock clock;
        for (size_t i = 0; i < c.pushes.size(); ++i) {
            const Push& p = c.pushes[i];
            EXPECT_EQ(p.stamp, clock.stamp(p.stream, p.running, p.timestamp, p.duration))
                << "push " << i << (p.stream == V ? " video" : " audio") << " running "
                << (p.running == NP ? -1 : static_cast<int64_t>(p.running)) << " timestamp " << p.timestamp;
        }
    }
}

// However the pushes interleave with the start of playing, a stream's
// frames are never stamped with one time twice while they come at their
// rate, and never fall.
TEST(LiveClock, NeverBunchesFramesAcrossTheStartOfPlaying) {
    for (int prerolled = 0; prerolled <= 8; ++prerolled) {
        for (uint64_t startRunning : {uint64_t{0}, 1 * kMs, P / 2, 5 * P}) {
            LiveClock clock;
            uint64_t last = 0;
            for (int k = 0; k < 40; ++k) {
                const uint64_t running = k < prerolled ? NP : startRunning + (k - prerolled) * P;
                const uint64_t stamp = clock.stamp(V, running, 0, P);
                if (k > 0) {
                    EXPECT_GT(stamp, last) << "frame " << k << " prerolled " << prerolled << " from " << startRunning;
                    EXPECT_GE(stamp - last, P / 2) << "frame " << k << " prerolled " << prerolled;
                }
                last = stamp;
            }
        }
    }
}

}  // namespace
