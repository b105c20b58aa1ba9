// The rule that turns receiver reports into bitrate requests, as a table of
// report sequences and the requests they must produce.
#include <gtest/gtest.h>

#include <vector>

#include "rtsp/BitrateRule.h"

namespace {

// Both vectors run in step: requests[i] is the answer to reports[i], and state carries over from
// one report to the next.
struct Case {
    const char* name;
    int configured;
    std::vector<unsigned> reports;  // fraction lost, in 1/256
    std::vector<int> requests;      // update() results, 0 = no request
};

// Expected rates are whole numbers, rounded down: 450 cuts to 337, not 337.5. Limits clamp the
// last step: 105 would fall to 78 but stops at 800 / 8 = 100, and 997 would rise to 1096 but stops
// at 1000. At a limit the answer is 0.
const Case kCases[] = {
    {"clean reports ask nothing", 4000, {0, 0, 0, 0}, {0, 0, 0, 0}},
    {"heavy loss cuts a quarter", 4000, {64}, {3000}},
    {"cuts stop at an eighth", 800, {128, 128, 128, 128, 128, 128, 128, 128, 128}, {600, 450, 337, 252, 189, 141, 105, 100, 0}},
    {"three good reports raise a tenth", 4000, {64, 0, 0, 0}, {3000, 0, 0, 3300}},
    {"moderate loss resets the count", 4000, {64, 0, 0, 10, 0, 0, 0}, {3000, 0, 0, 0, 0, 0, 3300}},
    {"recovery stops at the configured rate", 1000, {30, 0, 0, 0, 0, 0, 0, 0, 0}, {750, 0, 0, 825, 0, 0, 907, 0, 0}},
    {"back to the configured rate exactly", 1000, {30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {750, 0, 0, 825, 0, 0, 907, 0, 0, 997, 0, 0, 1000, 0, 0}},
    {"10 percent is not more than 10 percent", 4000, {25}, {0}},
};

// Each row gets a fresh rule, so rows are independent. The size check must come first, since the
// loop indexes requests by the reports' length.
TEST(BitrateRule, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Quarnel::rtsp::BitrateRule rule(c.configured);
        ASSERT_EQ(c.reports.size(), c.requests.size());
        for (size_t i = 0; i < c.reports.size(); ++i) EXPECT_EQ(c.requests[i], rule.update(c.reports[i])) << "report " << i;
    }
}

// 6000 is three quarters of 8000, so the earlier cut to 1500 leaves no trace.
TEST(BitrateRule, ResetStartsAgainFromTheNewRate) {
    Quarnel::rtsp::BitrateRule rule(2000);
    EXPECT_EQ(1500, rule.update(200));
    rule.reset(8000);
    EXPECT_EQ(8000, rule.current());
    EXPECT_EQ(6000, rule.update(200));
}

}  // namespace
