// The route handlers of the control server: one request in, one response out.
//
// handleControlRequest runs on the HTTP server's worker threads, several at
// once; it keeps no state and never throws. The observer is the value the
// caller read once for this request (may be null).
#pragma once

#include <functional>
#include <string>

#include "Oblinor/Controller.h"
#include "control/ControlMessage.h"

namespace Oblinor {

// What the handlers need from their engine besides the observer.
struct ControlHooks {
    std::function<void(LOG_LEVEL level)> setLogLevel;                                // PUT /v1/device/log
    std::function<void(const std::string& host, unsigned short port)> setUdpSink;   // POST /v1/device/log
};

ControlResponse handleControlRequest(const ControlRequest& request, ControllerObserver* observer,
                                     const ControlHooks& hooks) noexcept;

// The response header carrying a parser's message with a 500 answer.
inline constexpr const char* kExceptionWhatHeader = "EXCEPTION_WHAT";
// `message` with CR and LF written as the texts "\r" and "\n".
std::string escapeLineBreaks(const std::string& message);

}  // namespace Oblinor
