// Small socket helpers for the control port: asking the OS for a free TCP
// port, checking that a port can be bound, and waiting until a local server
// accepts connections.
#pragma once

#include <chrono>
#include <functional>

namespace oblinor {

// A TCP port that was free a moment ago (bound to 0.0.0.0:0 and released), or -1.
int freeTcpPort();
// True when 0.0.0.0:port can be bound for listening right now.
bool tcpPortFree(int port);
// Connects to 127.0.0.1:port until it works, `give_up()` holds or the time is over.
bool waitForTcpServer(int port, std::chrono::milliseconds timeout, const std::function<bool()>& giveUp);

}  // namespace oblinor
