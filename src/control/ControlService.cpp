// Every route but the two file routes (GET and POST /v1/device/file), which
// are in FileRoutes.cpp.
#include "control/ControlService.h"

#include "control/FileRoutes.h"
#include "control/JsonCodec.h"
#include "control/Routes.h"
#include "engine/Log.h"

namespace Oblinor {

// Makes a text fit for one header line: a raw CR or LF would end the header early and let the rest
// be read as another one. Each is replaced by two visible characters, so the four characters a,
// CR, LF, b come out as the six of `a\r\nb`. Backslashes already in the text are not doubled, so
// the result cannot be turned back with certainty.
std::string escapeLineBreaks(const std::string& message) {
    std::string out;
    out.reserve(message.size());
    for (char c : message) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

namespace {

using wire::Json;
using wire::NumberStatus;

// Context of one request: what it says, who handles it, what goes back.
struct Exchange {
    // References, not copies: an Exchange lives only inside one handleControlRequest call and must
    // not be kept beyond it.
    const ControlRequest& request;
    ControllerObserver* observer;
    const ControlHooks& hooks;
    // Whatever this holds when a handler returns is what goes back. Many handlers therefore store
    // 400 first and raise it to 200 once the command is accepted, so that each early return is
    // already a refusal.
    ControlResponse response;

    const std::string& address() const { return request.remoteAddress; }

    // Starts from an empty response, so that no body or header set earlier travels with the error
    // status.
    void fail(int status) {
        response = ControlResponse();
        response.status = status;
    }
    // The header goes in after fail(), which would otherwise wipe it.
    void failWithReason(const std::string& reason) {
        fail(500);
        response.headers.emplace_back(kExceptionWhatHeader, escapeLineBreaks(reason));
    }
    // Parses the body as JSON; a body that is not JSON ends the request with 500.
    bool parseBody(Json& body) {
        // On failure the 500 set here replaces a 400 the handler may have stored beforehand, so a
        // caller must return at once and leave the status alone.
        std::string error;
        if (wire::parse(request.body, body, error)) return true;
        failWithReason(error);
        return false;
    }
    // A 200 answer with `value` as its body (500 when a text in it is not UTF-8).
    void answerJson(const Json& value) {
        // Serializes into a local text first, so the response is touched only once the whole body
        // is known to be good.
        std::string text;
        std::string error;
        if (!wire::serialize(value, text, error)) {
            failWithReason(error);
            return;
        }
        response.status = 200;
        response.body = std::move(text);
        response.contentType = wire::kJsonContentType;
    }
};

// Parses a number parameter; a failure is logged and leaves `value` alone.
bool parseNumber(const std::string& text, int& value) {
    // The caller decides what a failure means: the status commands and the log level return and
    // keep their 400, while setDevice and setDeviceUpgrade go on with the 0 they started from.
    const NumberStatus status = wire::parseInt(text, value);
    if (status == NumberStatus::Ok) return true;
    OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, wire::numberFailureText(status));
    return false;
}

// GET /v1/device/configuration and the microphone, speaker and camera ones.
template <typename Record>
void getConfiguration(Exchange& x, int (ControllerObserver::*callback)(const std::string&, Record&)) {
    // The callback's return value is not looked at: the answer is built from whatever the record
    // holds afterwards.
    Record record;
    (x.observer->*callback)(x.address(), record);
    x.answerJson(wire::toJson(record));
}

// PUT /v1/microphone/configuration, /v1/speaker/configuration and /v1/camera/configuration.
template <typename Record>
void setConfiguration(Exchange& x, int (ControllerObserver::*callback)(const std::string&, const Record&)) {
    // Two kinds of bad body are told apart: text that is not JSON gives 500 with a reason, JSON
    // that does not fit the record gives 400. The observer is called only after both checks.
    Json body;
    if (!x.parseBody(body)) return;
    Record record;
    if (!wire::fromJson(body, record)) {
        x.fail(400);
        return;
    }
    (x.observer->*callback)(x.address(), record);
    // Means that the configuration was handed over; the callback's own result does not change the
    // status.
    x.response.status = 200;
}

void getRtspServerUrl(Exchange& x) {
    std::vector<RtspServerUrlInfo> urls;
    x.observer->onGetRtspServerUrl(x.address(), urls);
    // ControllerImpl::getRtspServerUrl relies on this: it takes an empty body as "no streams" and
    // returns -1.
    if (urls.empty()) return;  // 200 without a body
    x.answerJson(wire::rtspUrlListToJson(urls));
}

void setDevice(Exchange& x) {
    // Stands if no known parameter turns up. The loop does not stop at the first match, so
    // `ring=1` and `key=5` in one request lead to both callbacks, in the order items() yields
    // them.
    x.response.status = 400;
    for (const auto& [name, value] : x.request.parameters.items()) {
        if (name == "ring") {
            // Only the exact text "1" switches the ring on; any other value, "true" included,
            // switches it off.
            x.observer->onSetRing(x.address(), value == "1");
            x.response.status = 200;
        } else if (name == "key") {
            // Set to 0 because parseNumber leaves it alone on failure: the observer is then told
            // key 0.
            int key = 0;
            parseNumber(value, key);
            x.observer->onSetKey(x.address(), key);
            x.response.status = 200;
        }
    }
}

void setDeviceUpgrade(Exchange& x) {
    x.response.status = 400;
    for (const auto& [name, value] : x.request.parameters.items()) {
        if (name == "start" || name == "stop") {
            // The parameter's name is the command and its value is not read, so `start=false`
            // starts too. A nonzero result leaves the status as it was: 400, unless an earlier
            // parameter already made it 200.
            if (x.observer->onSetDeviceUpgrade(x.address(), name == "start") == 0) x.response.status = 200;
        } else if (name == "progress") {
            int progress = 0;
            parseNumber(value, progress);
            x.observer->onReceiveDeviceUpgradeProgress(x.address(), progress);
            // Unlike start and stop, a progress report is accepted whatever the observer returns.
            x.response.status = 200;
        }
    }
}

void noticeChannel(Exchange& x) {
    Json body;
    if (!x.parseBody(body)) return;
    x.response.status = 400;
    int type = 0;
    // The channel comes from the body and the action from the parameters; without a readable
    // "type" neither callback runs.
    if (!wire::readInt(body, "type", type)) return;
    const auto channel = static_cast<CHANNEL_TYPE>(type);
    for (const auto& parameter : x.request.parameters.items()) {
        const std::string& name = parameter.first;
        if (name != "join" && name != "leave") continue;
        // The first join or leave decides and ends the loop, so a request naming both performs
        // just one of them. Other names are skipped.
        const int result = name == "join" ? x.observer->onNoticeChannelJoin(x.address(), channel)
                                          : x.observer->onNoticeChannelLeave(x.address(), channel);
        if (result == 0) x.response.status = 200;
        return;
    }
}

// The first "start", "status" or "stop" parameter of PUT /v1/device/rtsp/server
// and PUT /v1/device/rtsp/client.
const wire::Parameter* firstCommand(const ControlRequest& request) {
    // Returns a pointer into the request's own parameter list, valid as long as the request; null
    // when none of the three names occurs.
    for (const auto& parameter : request.parameters.items())
        if (parameter.first == "start" || parameter.first == "stop" || parameter.first == "status") return &parameter;
    return nullptr;
}

void setRtspServer(Exchange& x) {
    x.response.status = 400;
    const wire::Parameter* command = firstCommand(x.request);
    if (command == nullptr) return;
    // Any value but 0 would do: the status becomes 200 only if an observer call below returns 0.
    int result = -1;
    if (command->first == "start") {
        result = x.observer->onSetRtspServerStart(x.address());
    } else if (command->first == "stop") {
        result = x.observer->onSetRtspServerStop(x.address());
    } else {
        int status = 0;
        // A status that is not a number ends here with 400, and the observer never hears of it.
        if (!parseNumber(command->second, status)) return;
        result = x.observer->onReceiveRtspServerStatus(x.address(), status);
    }
    if (result == 0) x.response.status = 200;
}

void setRtspClient(Exchange& x) {
    x.response.status = 400;
    const wire::Parameter* command = firstCommand(x.request);
    if (command == nullptr) return;
    int result = -1;
    if (command->first == "start") {
        // Start is the one command here that needs a body, so stop and status work without any. A
        // body that is not JSON gives 500, an empty address 400.
        Json body;
        if (!x.parseBody(body)) return;
        std::string rtspServerAddress;
        wire::readString(body, "rtsp_server_address", rtspServerAddress);
        // Checked in place of readString's result, so that the observer is never asked to start
        // with an empty address.
        if (rtspServerAddress.empty()) return;
        result = x.observer->onSetRtspClientStart(x.address(), rtspServerAddress);
    } else if (command->first == "stop") {
        result = x.observer->onSetRtspClientStop(x.address());
    } else {
        int status = 0;
        if (!parseNumber(command->second, status)) return;
        result = x.observer->onReceiveRtspClientStatus(x.address(), status);
    }
    if (result == 0) x.response.status = 200;
}

// Works without an observer, which dispatch allows for this route: the level goes to the engine's
// hook.
void setLogLevel(Exchange& x) {
    x.response.status = 400;
    const wire::Parameter* level = x.request.parameters.find("level");
    if (level == nullptr) return;
    int value = 0;
    if (!parseNumber(level->second, value)) return;
    // Calling an empty std::function throws, which would turn the answer into a 500; with the
    // test, an unset hook is skipped and the request still gets 200.
    if (x.hooks.setLogLevel) x.hooks.setLogLevel(static_cast<LOG_LEVEL>(value));
    x.response.status = 200;
}

// The 400 covers a missing "data" text. After the observer has run, answerJson sets the final
// status, so an empty reply still goes back as JSON with 200.
void sendCustomerString(Exchange& x) {
    x.response.status = 400;
    Json body;
    if (!x.parseBody(body)) return;
    std::string data;
    if (!wire::readString(body, "data", data)) return;
    std::string reply;
    x.observer->onCustomerString(x.address(), data, reply);
    x.answerJson(wire::customerStringToJson(reply));
}

void sendRealTimeLog(Exchange& x) {
    x.response.status = 400;
    Json body;
    if (!x.parseBody(body)) return;
    std::string logText;
    // Only a body with a readable "log" text reaches the observer.
    if (!wire::readString(body, "log", logText)) return;
    x.observer->onRealTimeLog(x.address(), logText);
    x.response.status = 200;
}

void setLogUdpSink(Exchange& x) {
    x.response.status = 400;
    Json body;
    if (!x.parseBody(body)) return;
    const wire::LogSink sink = wire::logSinkFromJson(body);
    // As in setLogLevel, an unset hook is skipped instead of throwing.
    if (x.hooks.setUdpSink) x.hooks.setUdpSink(sink.server, sink.port);
    x.response.status = 200;
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "onsetSysLogUdpServer server=", sink.server, ":", sink.port);
}

// Picks the handler for a route. The observer is checked here once, so the handlers use it without
// a test of their own; a new route that can do without one has to be added to the condition.
void dispatch(Exchange& x, wire::RouteId id) {
    using wire::RouteId;
    // Every route but the two log routes needs an observer.
    if (id != RouteId::SetLogLevel && id != RouteId::SetLogUdpSink && x.observer == nullptr) {
        x.fail(400);
        return;
    }
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a RouteId added without a handler.
    switch (id) {
    case RouteId::GetDeviceConfiguration: return getConfiguration(x, &ControllerObserver::onGetDeviceConfiguration);
    case RouteId::GetMicrophoneConfiguration:
        return getConfiguration(x, &ControllerObserver::onGetMicrophoneConfiguration);
    case RouteId::GetSpeakerConfiguration: return getConfiguration(x, &ControllerObserver::onGetSpeakerConfiguration);
    case RouteId::GetCameraConfiguration: return getConfiguration(x, &ControllerObserver::onGetCameraConfiguration);
    case RouteId::GetRtspServerUrl: return getRtspServerUrl(x);
    // The two file handlers build a complete response themselves, which replaces the one in the
    // Exchange.
    case RouteId::GetDeviceFile: x.response = serveDeviceFile(x.request, *x.observer); return;
    case RouteId::SetMicrophoneConfiguration:
        return setConfiguration(x, &ControllerObserver::onSetMicrophoneConfiguration);
    case RouteId::SetSpeakerConfiguration: return setConfiguration(x, &ControllerObserver::onSetSpeakerConfiguration);
    case RouteId::SetCameraConfiguration: return setConfiguration(x, &ControllerObserver::onSetCameraConfiguration);
    case RouteId::SetDevice: return setDevice(x);
    case RouteId::SetDeviceUpgrade: return setDeviceUpgrade(x);
    case RouteId::NoticeChannel: return noticeChannel(x);
    case RouteId::SetRtspServer: return setRtspServer(x);
    case RouteId::SetRtspClient: return setRtspClient(x);
    case RouteId::SetLogLevel: return setLogLevel(x);
    case RouteId::SendCustomerString: return sendCustomerString(x);
    case RouteId::SendRealTimeLog: return sendRealTimeLog(x);
    case RouteId::SendDeviceFile: x.response = receiveDeviceFile(x.request, *x.observer); return;
    case RouteId::SetLogUdpSink: return setLogUdpSink(x);
    }
}

}  // namespace

// Finds the route, runs its handler and turns every failure into a status. Being noexcept, it
// would end the process if an observer's exception got past the catch blocks, so dispatch has to
// stay inside the try.
ControlResponse handleControlRequest(const ControlRequest& request, ControllerObserver* observer,
                                     const ControlHooks& hooks) noexcept {
    Exchange x{request, observer, hooks, ControlResponse()};
    try {
        const wire::Route* route = wire::findRoute(request.method, request.path);
        if (route == nullptr) {
            // Method and path are looked up together, so a known path with a method it does not
            // take also ends here.
            x.fail(404);
            return x.response;
        }
        dispatch(x, route->id);
    } catch (const std::exception& e) {
        // An observer or the allocator threw: answer as the HTTP library would.
        x.failWithReason(e.what());
    } catch (...) {
        // Something other than a std::exception carries no text to report, so the answer has no
        // reason header.
        x.fail(500);
    }
    // The move is needed: response is a member of x, not a local variable, and a plain return
    // would copy the body.
    return std::move(x.response);
}

}  // namespace Oblinor
