/*
 * Turns a device request into 0 or -1 plus a log line. putForm and sendJson only prepare the
 * request and hand it as a lambda to exchange, which borrows a client, runs the lambda on it, and
 * passes a 200 answer to the caller's callback. The functions keep no state between calls; what is
 * reused from one request to the next lives in the DeviceClients passed in.
 */
#include "control/ControllerRequest.h"

#include "control/Parameters.h"
#include "control/Routes.h"
#include "engine/Log.h"

namespace Oblinor::controller {

std::unique_ptr<DeviceClient> openClient(const std::shared_ptr<SecureMode>& secure, const std::string& address,
                                         std::string& error) {
    wire::DeviceAddress parsed;
    if (!wire::parseDeviceAddress(address, parsed, error)) return nullptr;
    // Only builds the client; the connection is made later, by connect() or the first request.
    return std::make_unique<DeviceClient>(parsed.host, parsed.port, secure);
}

void logError(const std::string& address, const char* operation, const std::string& text) {
    OBLINOR_LOG(LOG_LEVEL_ERROR, kControllerLog, address, " ", operation, " error:", text);
}

void logErrorCode(const std::string& address, const char* operation, int status) {
    OBLINOR_LOG(LOG_LEVEL_ERROR, kControllerLog, address, " ", operation, " error code:", status);
}

void logFailure(const std::string& address, const char* operation, const DeviceClient& client,
                const httplib::Result& result) {
    // A refusal comes first: process_socket sets it for an unpaired device, and the result alone
    // would show only a general library error.
    if (!client.refusal().empty()) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kControllerLog, address, " ", operation, " refused: ", client.refusal());
    } else {
        logError(address, operation, client.errorText(result));
    }
}

int exchange(DeviceClients& clients, const std::string& address, const char* operation,
             const Send& send, const OnSuccess& onSuccess) {
    std::string error;
    try {
        std::unique_ptr<DeviceClient> client = clients.take(address, error);
        if (!client) {
            logError(address, operation, error);
            return -1;
        }
        httplib::Result result = send(*client);
        if (!result) {
            // The client must still be held here, as it keeps the reason. Returning then destroys
            // it, so a connection that failed midway is not reused.
            logFailure(address, operation, *client, result);
            return -1;
        }
        // The answer was read whole: the connection may serve another request.
        clients.giveBack(address, std::move(client));
        // Checked after the hand-back, so a 404, say, returns -1 yet keeps its connection.
        // `client` is null from here on.
        if (result->status != 200) {
            logErrorCode(address, operation, result->status);
            return -1;
        }
        return onSuccess ? onSuccess(*result) : 0;
    } catch (const std::exception& e) {
        // Exceptions from `send` and `onSuccess` end here too, as -1.
        logError(address, operation, e.what());
        return -1;
    }
}

int putForm(DeviceClients& clients, const std::string& address, const char* operation,
            const char* path, const std::string& name, const std::string& value, const OnSuccess& onSuccess) {
    const httplib::Params form{{name, value}};
    // Capturing by reference is sound because exchange runs the lambda before it returns.
    return exchange(
        clients, address, operation, [&](DeviceClient& client) { return client.Put(path, form); }, onSuccess);
}

int sendJson(DeviceClients& clients, const std::string& address, const char* operation,
             BodyMethod method, const std::string& target, const wire::Json& body, const OnSuccess& onSuccess) {
    std::string text;
    std::string error;
    // Done before exchange, so a body that cannot be serialized takes no client.
    if (!wire::serialize(body, text, error)) {
        // A text that is not UTF-8 cannot go out as JSON.
        logError(address, operation, error);
        return -1;
    }
    return exchange(
        clients, address, operation,
        [&](DeviceClient& client) {
            return method == BodyMethod::Put ? client.Put(target.c_str(), text, wire::kJsonContentType)
                                             : client.Post(target.c_str(), text, wire::kJsonContentType);
        },
        onSuccess);
}

bool parseAnswer(const std::string& address, const char* operation, const httplib::Response& response,
                 wire::Json& body) {
    std::string error;
    if (wire::parse(response.body, body, error)) return true;
    logError(address, operation, error);
    return false;
}

}  // namespace Oblinor::controller
