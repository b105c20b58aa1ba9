// The RTSP server's judgement of its client connections: sequences of
// send-progress samples and sent answers, with the verdict each sample must
// get, how long the connection was quiet, and whether the verdict needed to
// know that the connection has no RTSP session.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtsp/StallWatch.h"

namespace {

using Quarnel::rtsp::SendProgress;
using Quarnel::rtsp::StallWatch;
using Verdict = StallWatch::Verdict;

// Replays scripted connection histories against a StallWatch, with the time passed in as a number,
// so limits of many seconds are checked without waiting. Rows of kCases become calls to sample,
// answered or forget on a watch made new for the case, and connection() turns the small numbers of
// the rows into stable keys. Verdicts are checked on Sample steps alone; the other two operations
// only change what later samples should find. A separate test covers clear().
enum class Op { Sample, Answered, Forget };
constexpr Verdict::Kind Keep = Verdict::kKeep;
constexpr Verdict::Kind Stalled = Verdict::kStalledReader;
constexpr Verdict::Kind Incomplete = Verdict::kIncompleteRequest;

// Rows fill this by position, so a reordered or inserted field would silently shift their values.
// The defaulted tail lets a row that expects the connection to be kept, with no question asked,
// stop after the time.
struct Step {
    Op op;
    int connection;
    uint64_t acknowledged;
    uint32_t queued;
    uint64_t received;
    int64_t ms;                // time of the step
    bool sessionless = true;   // the answer when asked
    Verdict::Kind verdict = Keep;
    // Compared only when the expected verdict is not Keep.
    int64_t quietMs = 0;
    bool asked = false;        // whether the sample asked for the session
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Many rows come in pairs on either side of a limit. In the first case the last progress is at
// 2500 ms, so 4499 (1999 ms quiet) keeps the connection and 4500 (2000 ms) ends it. The quiet time
// reported is the real one, not the limit: a stall first sampled again at 12000 ms reports 12000.
const Case kCases[] = {
    {"a reader that takes data stays, one that stops goes after 2 s",
     {{Op::Sample, 1, 100, 50, 0, 0},
      {Op::Sample, 1, 200, 50, 0, 1000},
      {Op::Sample, 1, 300, 50, 0, 2500},
      {Op::Sample, 1, 300, 50, 0, 4499},
      {Op::Sample, 1, 300, 50, 0, 4500, true, Stalled, 2000}}},
    {"nothing queued is no stall",
     {{Op::Sample, 1, 100, 0, 0, 0}, {Op::Sample, 1, 100, 0, 0, 5000}, {Op::Sample, 1, 100, 0, 0, 20000}}},
    {"queued bytes just emptied count as progress",
     {{Op::Sample, 1, 0, 10, 0, 0}, {Op::Sample, 1, 0, 0, 0, 1900}, {Op::Sample, 1, 0, 10, 0, 3899},
      {Op::Sample, 1, 0, 10, 0, 3900, true, Stalled, 2000}}},
    {"after its verdict a connection starts afresh",
     {{Op::Sample, 1, 0, 10, 0, 0},
      {Op::Sample, 1, 0, 10, 0, 2000, true, Stalled, 2000},
      {Op::Sample, 1, 0, 10, 0, 2250},
      {Op::Sample, 1, 0, 10, 0, 4249},
      {Op::Sample, 1, 0, 10, 0, 4250, true, Stalled, 2000}}},
    {"a request that never completes goes after 10 s without an answer",
     {{Op::Sample, 1, 0, 0, 10, 0},
      {Op::Sample, 1, 0, 0, 20, 9999},
      {Op::Sample, 1, 0, 0, 30, 10000, true, Incomplete, 10000, true}}},
    {"a slow request on a connection with a session stays",
     {{Op::Sample, 1, 0, 0, 10, 0}, {Op::Sample, 1, 0, 0, 30, 10000, false, Keep, 0, true},
      {Op::Sample, 1, 0, 0, 40, 30000, false, Keep, 0, true}}},
    {"an answer restarts the request's time",
     {{Op::Sample, 1, 0, 0, 10, 0},
      {Op::Answered, 1, 0, 0, 10, 5000},
      {Op::Sample, 1, 0, 0, 12, 14999},
      {Op::Sample, 1, 0, 0, 12, 15000, true, Incomplete, 10000, true}}},
    {"a peer that sent nothing since its answer waits for us, not we for it",
     {{Op::Answered, 1, 0, 0, 10, 0}, {Op::Sample, 1, 0, 0, 10, 10000}, {Op::Sample, 1, 0, 0, 10, 60000}}},
    {"an answer before the first sample starts the watch",
     {{Op::Answered, 1, 5, 0, 7, 0}, {Op::Sample, 1, 5, 10, 7, 1999},
      {Op::Sample, 1, 5, 10, 7, 2000, true, Stalled, 2000}}},
    {"a stalled reader goes without asking for its session",
     {{Op::Sample, 1, 0, 10, 10, 0}, {Op::Sample, 1, 0, 10, 20, 12000, false, Stalled, 12000, false}}},
    {"connections are judged apart",
     {{Op::Sample, 1, 0, 10, 0, 0},
      {Op::Sample, 2, 0, 10, 0, 0},
      {Op::Sample, 2, 50, 10, 0, 1500},
      {Op::Sample, 1, 0, 10, 0, 2000, true, Stalled, 2000},
      {Op::Sample, 2, 50, 10, 0, 3000}}},
    {"a forgotten connection starts afresh",
     {{Op::Sample, 1, 0, 10, 0, 0}, {Op::Forget, 1, 0, 0, 0, 0}, {Op::Sample, 1, 0, 10, 0, 3000},
      {Op::Sample, 1, 0, 10, 0, 4999}}},
};

// The address serves as the connection's identity. The array is static so that a number maps to
// the same address on every call; n must be from 0 to 7.
const void* connection(int n) {
    static char keys[8];
    return &keys[n];
}

TEST(StallWatch, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        StallWatch watch;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const SendProgress sent{step.acknowledged, step.queued, step.received};
            // The watch counts in microseconds, the table in milliseconds.
            const int64_t now = step.ms * 1000;
            if (step.op == Op::Answered) {
                watch.answered(connection(step.connection), sent, now);
                continue;
            }
            if (step.op == Op::Forget) {
                watch.forget(connection(step.connection));
                continue;
            }
            bool asked = false;
            // The callback notes that it was called and gives the row's answer. This shows whether
            // the watch needed the session to decide, as well as what it decided.
            const Verdict verdict = watch.sample(connection(step.connection), sent, now, [&] {
                asked = true;
                return step.sessionless;
            });
            EXPECT_EQ(step.verdict, verdict.kind) << "step " << i << " at " << step.ms << " ms";
            if (step.verdict != Keep) {
                EXPECT_EQ(step.quietMs * 1000, verdict.quietMicros) << "step " << i;
            }
            // Checked for kept connections too: a slow request at 10000 ms must ask, and stays
            // because the answer is that a session exists.
            EXPECT_EQ(step.asked, asked) << "step " << i;
        }
    }
}

TEST(StallWatch, ClearForgetsEveryConnection) {
    StallWatch watch;
    const SendProgress stuck{0, 10, 0};
    auto never = [] { return false; };
    watch.sample(connection(1), stuck, 0, never);
    watch.sample(connection(2), stuck, 0, never);
    // Both connections have been stuck since 0, so without this the samples at 3 s would be past
    // the 2 s limit. Afterwards those samples start a new watch, and connection 1 is stalled at 5
    // s, exactly 2 s later.
    watch.clear();
    EXPECT_EQ(Verdict::kKeep, watch.sample(connection(1), stuck, 3000000, never).kind);
    EXPECT_EQ(Verdict::kKeep, watch.sample(connection(2), stuck, 3000000, never).kind);
    EXPECT_EQ(Verdict::kStalledReader, watch.sample(connection(1), stuck, 5000000, never).kind);
}

}  // namespace
