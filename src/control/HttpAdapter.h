// Thin adapters between cpp-httplib and the route handlers, and the listening
// set-up of the control server. Used on the server's worker threads.
#pragma once

#include <httplib.h>

#include "control/ControlService.h"

namespace Oblinor {

// Runs one HTTP request through handleControlRequest. `reader` is given for
// the upload route, whose body is streamed to the file. Never throws.
void serveHttpRequest(const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader* reader, ControllerObserver* observer,
                      const ControlHooks& hooks) noexcept;

// Binds "0.0.0.0":port with our socket options (TCP_NODELAY, no SO_REUSEPORT,
// so that a taken port fails) and a deep listen backlog, then serves until the
// server is stopped. Returns at once when the port cannot be bound.
bool listenForControl(httplib::Server& server, int port);

}  // namespace Oblinor
