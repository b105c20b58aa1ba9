// The controller's one translator from HTTP outcomes to 0/-1 and its log
// line: clients for a device address with the protocol's settings, the common
// request pattern, and the error lines. Safe on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "control/DeviceClient.h"
#include "control/DeviceClients.h"
#include "control/JsonCodec.h"

namespace Oblinor {
class SecureMode;
}

namespace Oblinor::controller {

// A client for `address` (see DeviceClient), over TLS when `secure` is not
// null; null with `error` set when the address is refused (another scheme
// than http, a bad port).
std::unique_ptr<DeviceClient> openClient(const std::shared_ptr<SecureMode>& secure, const std::string& address,
                                         std::string& error);

// "<address> <operation> error:<text>" and "<address> <operation> error code:<status>", level 2.
void logError(const std::string& address, const char* operation, const std::string& text);
void logErrorCode(const std::string& address, const char* operation, int status);
// The line for a request that got no answer: "<address> <operation> refused:
// <why>" when the client would not send it to that device, else logError's.
void logFailure(const std::string& address, const char* operation, const DeviceClient& client,
                const httplib::Result& result);

using Send = std::function<httplib::Result(DeviceClient& client)>;
// Reads a 200 answer; returns 0, or -1 after logging why.
using OnSuccess = std::function<int(const httplib::Response& response)>;

// The common pattern: one client from `clients` (given back after a whole
// answer), one request, 0 for a 200 answer that
// `onSuccess` accepts, else -1 with exactly one error line. An answer larger
// than the client's bound fails with " error:AnswerTooLarge".
int exchange(DeviceClients& clients, const std::string& address, const char* operation,
             const Send& send, const OnSuccess& onSuccess = nullptr);

// PUT of one form parameter.
int putForm(DeviceClients& clients, const std::string& address, const char* operation,
            const char* path, const std::string& name, const std::string& value, const OnSuccess& onSuccess = nullptr);

enum class BodyMethod { Put, Post };
// PUT or POST of a JSON body to `target` (path and optional query).
int sendJson(DeviceClients& clients, const std::string& address, const char* operation,
             BodyMethod method, const std::string& target, const wire::Json& body,
             const OnSuccess& onSuccess = nullptr);

// Parses a 200 answer's body; on failure logs the parser's message as the
// operation's error line.
bool parseAnswer(const std::string& address, const char* operation, const httplib::Response& response,
                 wire::Json& body);

}  // namespace Oblinor::controller
