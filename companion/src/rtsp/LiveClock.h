// The timestamps of the frames pushed into the live media, in nanoseconds of
// the pipeline's running time. One clock per media, with a position per
// stream; both streams map caller time with one offset, so they stay in step.
//
// While the pipeline does not play (the media prerolls for DESCRIBE), there
// is no running time: the first frame of a stream starts at 0 (an RTSP
// client may drop a stream's start otherwise) and each further one follows
// the previous one by that frame's duration, so frames queued meanwhile are
// spaced as they were pushed, never bunched at one time. Once it plays, a
// frame is stamped with the running time at its push (caller timestamp 0),
// or with its caller time (µs) moved by the offset that the first frame
// stamped while playing fixes. Either is moved on by how far the streams got
// while prerolling, so the spacing goes on across the start. A stream's
// stamps never fall.
//
// Threads: the caller serialises the calls (the server's media mutex).
#pragma once

#include <cstdint>

namespace Quarnel::rtsp {

class LiveClock {
public:
    enum Stream { kVideo = 0, kAudio = 1 };
    static constexpr uint64_t kNotPlaying = UINT64_MAX;  // as GST_CLOCK_TIME_NONE

    // `running`: the pipeline's running time at the push, or kNotPlaying;
    // `timestamp`: the caller's, in µs, 0 for none; `duration`: the frame's
    // length in ns.
    uint64_t stamp(Stream stream, uint64_t running, uint64_t timestamp, uint64_t duration);

private:
    struct Position {
        bool started = false;
        uint64_t last = 0;  // the stream's latest stamp
        uint64_t next = 0;  // where its next frame starts while not playing
    };
    // Fixes the lead (and the caller offset) at the first frame stamped while playing.
    void anchor(uint64_t running);

    Position streams[2];
    bool anchored = false;
    uint64_t lead = 0;        // added to the running time: how far preroll got ahead of it
    bool haveOffset = false;
    int64_t offset = 0;       // stamp minus caller time, in ns
};

}  // namespace Quarnel::rtsp
