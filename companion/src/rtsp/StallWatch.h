// Which client connections of the RTSP server to drop, judged from samples of
// their send progress (SendProgress) taken by the server's periodic check.
//
// A reader that leaves what we send unread holds the shared stream's data in
// its connection (and in the server's backlog for it). The rule: a
// connection with bytes waiting in its send queue whose peer acknowledges
// nothing for kStallMicros is a stalled reader. A slow reader that still
// takes data makes progress and stays. A request that takes long to arrive
// (a peer dribbling bytes) holds a connection open for nothing: a connection
// without an RTSP session that sent bytes and got no answer for
// kRequestMicros has an incomplete request. Either is dropped.
//
// Connections are keys only, never looked into. Times are monotonic µs.
// Threads: one thread (the server's loop thread) at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "rtsp/SendProgress.h"

namespace Quarnel::rtsp {

class StallWatch {
public:
    static constexpr int64_t kStallMicros = 2 * 1000 * 1000;
    static constexpr int64_t kRequestMicros = 10 * 1000 * 1000;

    struct Verdict {
        enum Kind { kKeep, kStalledReader, kIncompleteRequest } kind = kKeep;
        int64_t quietMicros = 0;  // how long without progress (reader) or answer (request)
    };

    // A sample of `connection` from the periodic check. `sessionless` tells
    // whether the connection has no RTSP session; it is asked only when the
    // answer decides. A connection judged to go is forgotten.
    Verdict sample(const void* connection, const SendProgress& sent, int64_t now,
                   const std::function<bool()>& sessionless);
    // An answer went out on `connection`.
    void answered(const void* connection, const SendProgress& sent, int64_t now);
    void forget(const void* connection);
    void clear();

private:
    // How far a connection has taken what we wrote to it.
    struct Progress {
        uint64_t acknowledged = 0;
        int64_t since = 0;      // time of the last progress
        uint64_t received = 0;  // bytes from the peer when it was last answered
        int64_t answered = 0;   // time of the last answer (or of the first sample)
    };
    std::map<const void*, Progress> progress;
};

}  // namespace Quarnel::rtsp
