#include "rtsp/SendProgress.h"

// The kernel's own struct tcp_info (the C library's lacks the byte counters).
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace Quarnel::rtsp {

bool readSendProgress(int fd, SendProgress& progress) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // Kernels before 4.1 do not report the acknowledged bytes.
    if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return false;
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
    progress.acknowledged = info.tcpi_bytes_acked;
    progress.queued = static_cast<uint32_t>(queued);
    progress.received = info.tcpi_bytes_received;
    return true;
}

}  // namespace Quarnel::rtsp
