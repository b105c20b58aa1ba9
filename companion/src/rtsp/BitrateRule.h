// The rule that turns receiver reports into video bitrate requests.
//
// The target starts at the configured bitrate. A receiver report with more
// than 10 % of packets lost cuts the target by a quarter (never below an
// eighth of the configured rate). Three reports in a row with less than 2 %
// lost raise it by a tenth, up to the configured rate. Anything between keeps
// the target and restarts the count of good reports. update() returns the new
// target in kbit/s when it changed, 0 otherwise.
#pragma once

#include <algorithm>

namespace Quarnel::rtsp {

class BitrateRule {
public:
    explicit BitrateRule(int configuredKbps = 0) { reset(configuredKbps); }

    void reset(int configuredKbps) {
        configured = std::max(configuredKbps, 1);
        target = configured;
        goodReports = 0;
    }

    // fractionLost as carried by an RTCP report block: lost/received * 256.
    int update(unsigned fractionLost) {
        int next = target;
        if (fractionLost * 100 > 10 * 256) {
            next = std::max(std::max(configured / 8, 1), target * 3 / 4);
            goodReports = 0;
        } else if (fractionLost * 100 < 2 * 256) {
            if (++goodReports >= 3) {
                next = std::min(configured, target + std::max(target / 10, 1));
                goodReports = 0;
            }
        } else {
            goodReports = 0;
        }
        if (next == target) return 0;
        target = next;
        return target;
    }

    int current() const { return target; }

private:
    int configured = 1;
    int target = 1;
    int goodReports = 0;
};

}  // namespace Quarnel::rtsp
