// The RTSP server's rule for connections that stopped reading or never
// finish their request.
#include "rtsp/StallWatch.h"

namespace Quarnel::rtsp {

StallWatch::Verdict StallWatch::sample(const void* connection, const SendProgress& sent, int64_t now,
                                       const std::function<bool()>& sessionless) {
    auto found = progress.find(connection);
    if (found == progress.end()) {
        // The received count starts at 0, not at the sample's value, so bytes that arrived before
        // the first sample still count as an unanswered request.
        progress[connection] = Progress{sent.acknowledged, now, 0, now};
        return {};
    }
    Progress& last = found->second;
    // An empty queue counts as progress, since an idle connection has nothing to acknowledge.
    if (sent.queued == 0 || sent.acknowledged != last.acknowledged) {
        last.acknowledged = sent.acknowledged;
        last.since = now;
    }
    Verdict verdict;
    if (now - last.since >= kStallMicros) {
        // sessionless() stands last so that it is called only once both cheaper tests hold.
        verdict = {Verdict::kStalledReader, now - last.since};
    } else if (sent.received != last.received && now - last.answered >= kRequestMicros && sessionless()) {
        verdict = {Verdict::kIncompleteRequest, now - last.answered};
    } else {
        return verdict;
    }
    // `last` refers into this entry, so the verdict is worked out before the erase.
    progress.erase(found);
    return verdict;
}

void StallWatch::answered(const void* connection, const SendProgress& sent, int64_t now) {
    auto found = progress.find(connection);
    if (found == progress.end()) {
        progress[connection] = Progress{sent.acknowledged, now, sent.received, now};
        return;
    }
    // The stall clock is left alone: sending an answer does not show that the peer reads.
    found->second.received = sent.received;
    found->second.answered = now;
}

void StallWatch::forget(const void* connection) { progress.erase(connection); }

void StallWatch::clear() { progress.clear(); }

}  // namespace Quarnel::rtsp
