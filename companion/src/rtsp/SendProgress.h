// How far a TCP peer has taken what we sent (the bytes it acknowledged so
// far, the bytes still in our socket's send queue) and how much it sent us. The server session samples it
// to find readers that stopped reading (see StallWatch).
#pragma once

#include <cstdint>

namespace Quarnel::rtsp {

struct SendProgress {
    uint64_t acknowledged = 0;  // bytes the peer acknowledged since the connection began
    uint32_t queued = 0;        // bytes written but not yet acknowledged
    uint64_t received = 0;      // bytes that came from the peer since the connection began
};

// false when `fd` is not a TCP socket or the kernel does not say.
bool readSendProgress(int fd, SendProgress& progress);

}  // namespace Quarnel::rtsp
