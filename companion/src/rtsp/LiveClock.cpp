// Stamping of the live media's frames.
#include "rtsp/LiveClock.h"

#include <algorithm>

namespace Quarnel::rtsp {

// Runs once, at the first push with a running time, and takes the furthest `next` of both streams.
// With video prerolled to 120 ms and running at 10 ms, lead becomes 110 ms, so live stamps
// continue at 120 ms.
void LiveClock::anchor(uint64_t running) {
    anchored = true;
    uint64_t reached = running;
    for (const Position& position : streams)
        if (position.started) reached = std::max(reached, position.next);
    // Cannot wrap: `reached` starts at `running` and only grows.
    lead = reached - running;
}

uint64_t LiveClock::stamp(Stream stream, uint64_t running, uint64_t timestamp, uint64_t duration) {
    Position& position = streams[stream];
    const bool playing = running != kNotPlaying;
    if (playing && !anchored) anchor(running);
    const int64_t callerNs = static_cast<int64_t>(timestamp) * 1000;
    uint64_t pts;
    // Until playing fixes the offset, caller times are ignored and frames follow `next`.
    if (timestamp != 0 && (haveOffset || playing)) {
        if (!haveOffset) {
            offset = static_cast<int64_t>(running + lead) - callerNs;
            haveOffset = true;
        }
        const int64_t mapped = callerNs + offset;
        // A caller time far enough before the offset's frame maps below zero, which would wrap as
        // unsigned.
        pts = mapped > 0 ? static_cast<uint64_t>(mapped) : 0;
    } else if (playing) {
        pts = running + lead;
    } else {
        pts = position.started ? position.next : 0;
    }
    // A caller time that steps back repeats the last stamp.
    if (position.started) pts = std::max(pts, position.last);
    position.started = true;
    position.last = pts;
    position.next = pts + duration;
    return pts;
}

}  // namespace Quarnel::rtsp
