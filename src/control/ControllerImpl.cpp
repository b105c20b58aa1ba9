// The controller's commands, configuration queries and the real-time log line;
// the file transfer is in ControllerFiles.cpp.
#include "control/ControllerImpl.h"

#include "control/ControllerRequest.h"
#include "control/Routes.h"
#include "engine/Log.h"

namespace Oblinor {

using controller::BodyMethod;
using wire::Json;
using wire::pathOf;
using wire::RouteId;

// The parameter is used twice: copied into the member, which sendRealTimeLogNow needs to open
// clients of its own, then moved into `clients`. Members are initialized in the order the class
// declares them, so `secure` has to be declared before `clients`; the other way round it would
// copy a pointer already moved away.
ControllerImpl::ControllerImpl(std::shared_ptr<SecureMode> secure)
    : secure(secure), clients(std::move(secure)), taskQueue(std::make_unique<TaskQueue>()) {}

ControllerImpl::~ControllerImpl() {
    // The queued sends use the clients: stop them before the clients go.
    taskQueue.reset();
}

namespace {

// The get operations of the device, microphone, speaker and camera
// configuration (GET /v1/<object>/configuration): fill `record` from the
// answer; except for the device object, log the answer at level 5 as
// `successText`.
template <typename Record>
int getConfiguration(DeviceClients& clients, const std::string& address, const char* operation,
                     RouteId route, Record& record, const char* successText) {
    // The request and the reading of the answer are handed over as two functions, so that taking a
    // client and dealing with a failed request stay in exchange(). The int returned by the second
    // is its verdict on the answer: 0 for success, -1 for failure.
    return controller::exchange(
        clients, address, operation, [route](DeviceClient& client) { return client.Get(pathOf(route)); },
        [&](const httplib::Response& response) {
            Json body;
            // parseAnswer is given the address and operation so that it can name them; here only
            // -1 is left to return.
            if (!controller::parseAnswer(address, operation, response, body)) return -1;
            // The result is not checked: 0 from this operation says that the answer was JSON, not
            // that it filled every field of the record.
            wire::fromJson(body, record);
            if (successText != nullptr) {
                std::string text;
                std::string error;
                // Writes out the parsed body and not the record, so the log also shows fields the
                // record has no place for. This runs outside the log macro, and its outcome
                // affects only the log line.
                wire::serialize(body, text, error);
                OBLINOR_LOG(LOG_LEVEL_DEBUG, kControllerLog, address, successText, text);
            }
            return 0;
        });
}

}  // namespace

// Passing null as the success text is what keeps this answer out of the log.
int ControllerImpl::getDeviceConfiguration(const std::string& address, DeviceConfiguration& configuration) {
    return getConfiguration(clients, address, "getDeviceConfiguration", RouteId::GetDeviceConfiguration, configuration,
                            nullptr);
}

// The text begins with a space because it follows the address in the log line.
int ControllerImpl::getCameraConfiguration(const std::string& address, CameraConfiguration& configuration) {
    return getConfiguration(clients, address, "getCameraConfiguration", RouteId::GetCameraConfiguration, configuration,
                            " getCameraConfiguration success:");
}

int ControllerImpl::getMicrophoneConfiguration(const std::string& address, MicrophoneConfiguration& configuration) {
    return getConfiguration(clients, address, "getMicrophoneConfiguration", RouteId::GetMicrophoneConfiguration,
                            configuration, " getMicrophoneConfiguration success:");
}

int ControllerImpl::getSpeakerConfiguration(const std::string& address, SpeakerConfiguration& configuration) {
    return getConfiguration(clients, address, "getSpeakerConfiguration", RouteId::GetSpeakerConfiguration,
                            configuration, " getSpeakerConfiguration success:");
}

// The whole configuration is sent, not just what changed. On the device, setConfiguration reads it
// back with fromJson and answers 400 if it does not fit.
int ControllerImpl::setCameraConfiguration(const std::string& address, const CameraConfiguration& configuration) {
    return controller::sendJson(clients, address, "setCameraConfiguration", BodyMethod::Put,
                                pathOf(RouteId::SetCameraConfiguration), wire::toJson(configuration));
}

int ControllerImpl::setMicrophoneConfiguration(const std::string& address,
                                               const MicrophoneConfiguration& configuration) {
    return controller::sendJson(clients, address, "setMicrophoneConfiguration", BodyMethod::Put,
                                pathOf(RouteId::SetMicrophoneConfiguration), wire::toJson(configuration));
}

int ControllerImpl::setSpeakerConfiguration(const std::string& address, const SpeakerConfiguration& configuration) {
    return controller::sendJson(clients, address, "setSpeakerConfiguration", BodyMethod::Put,
                                pathOf(RouteId::SetSpeakerConfiguration), wire::toJson(configuration));
}

// Fills `urls` only from an answer with a body; with an empty one the caller's vector is left
// untouched and the result is -1.
int ControllerImpl::getRtspServerUrl(const std::string& address, std::vector<RtspServerUrlInfo>& urls) {
    const char* operation = "getRtspServerUrl";
    return controller::exchange(
        clients, address, operation,
        [](DeviceClient& client) { return client.Get(pathOf(RouteId::GetRtspServerUrl)); },
        [&](const httplib::Response& response) {
            // A device without streams answers 200 with no body.
            if (response.body.empty()) {
                // Handled before parsing, because an empty text is not valid JSON and would be
                // reported as a broken answer. The log line gives the status instead.
                controller::logErrorCode(address, operation, response.status);
                return -1;
            }
            Json body;
            if (!controller::parseAnswer(address, operation, response, body)) return -1;
            // Here, unlike in getConfiguration, a list that cannot be read makes the operation
            // fail.
            return wire::rtspUrlListFromJson(body, urls) ? 0 : -1;
        });
}

// The receiving setDevice compares the value with "1", so sending "true" would switch the ring
// off.
int ControllerImpl::setRing(const std::string& address, const bool& ring) {
    return controller::putForm(clients, address, "setRing", pathOf(RouteId::SetDevice), "ring", ring ? "1" : "0");
}

// Shares its route with setRing; the parameter's name tells the device which of the two is meant.
// Key 5 travels as `key=5`, and parseNumber turns it back into an int.
int ControllerImpl::setKey(const std::string& address, const int& key) {
    return controller::putForm(clients, address, "setKey", pathOf(RouteId::SetDevice), "key", std::to_string(key));
}

// The reply needs a reader of its own, hence the extra function, which the plain set commands do
// without.
int ControllerImpl::sendCustomerString(const std::string& address, const std::string& data, std::string& reply) {
    const char* operation = "sendCustomerString";
    return controller::sendJson(clients, address, operation, BodyMethod::Post, pathOf(RouteId::SendCustomerString),
                                wire::customerStringToJson(data), [&](const httplib::Response& response) {
                                    Json body;
                                    if (!controller::parseAnswer(address, operation, response, body)) return -1;
                                    // A missing "data" is not treated as a failure: the result is
                                    // 0 for any answer that is JSON.
                                    wire::readString(body, "data", reply);
                                    return 0;
                                });
}

// The command is the parameter's name: false sends `stop=true`, not `start=false`, which
// setDeviceUpgrade would take as a start because it does not read the value.
int ControllerImpl::setDeviceUpgrade(const std::string& address, const bool& upgrade) {
    return controller::putForm(clients, address, "setDeviceUpgrade", pathOf(RouteId::SetDeviceUpgrade),
                               upgrade ? "start" : "stop", "true");
}

// Uses the same route as start and stop; 40 percent goes out as `progress=40`.
int ControllerImpl::sendDeviceUpgradeProgress(const std::string& address, const int& progress) {
    return controller::putForm(clients, address, "sendDeviceUpgradeProgress", pathOf(RouteId::SetDeviceUpgrade),
                               "progress", std::to_string(progress));
}

// The body is taken up by the JSON with the channel, so the action has to travel in the query.
// noticeChannel needs both: the name from the parameters and the "type" from the body.
int ControllerImpl::noticeChannelJoin(const std::string& address, const CHANNEL_TYPE& channel) {
    return controller::sendJson(clients, address, "noticeChannelJoin", BodyMethod::Put,
                                std::string(pathOf(RouteId::NoticeChannel)) + "?join=true",
                                wire::channelNoticeToJson(channel));
}

// Differs from the join only in the query. Exactly one of the two names may be sent, because the
// device acts on the first it finds.
int ControllerImpl::noticeChannelLeave(const std::string& address, const CHANNEL_TYPE& channel) {
    return controller::sendJson(clients, address, "noticeChannelLeave", BodyMethod::Put,
                                std::string(pathOf(RouteId::NoticeChannel)) + "?leave=true",
                                wire::channelNoticeToJson(channel));
}

// firstCommand on the device looks at the name alone; "true" merely gives the parameter a value.
int ControllerImpl::setRtspServerStart(const std::string& address) {
    return controller::putForm(clients, address, "setRtspServerStart", pathOf(RouteId::SetRtspServer), "start", "true");
}

int ControllerImpl::setRtspServerStop(const std::string& address) {
    return controller::putForm(clients, address, "setRtspServerStop", pathOf(RouteId::SetRtspServer), "stop", "true");
}

// The number must stay plain decimal text, since the device answers 400 to a status that
// parseNumber rejects.
int ControllerImpl::sendRtspServerStatus(const std::string& address, const int& status) {
    return controller::putForm(clients, address, "sendRtspServerStatus", pathOf(RouteId::SetRtspServer), "status",
                               std::to_string(status));
}

// The address goes into the JSON body, where its colons and slashes need no escaping as they might
// in a query. It is not checked here: an empty one is sent, and the device refuses it with 400.
int ControllerImpl::setRtspClientStart(const std::string& address, const std::string& rtspServerAddress) {
    return controller::sendJson(clients, address, "setRtspClientStart", BodyMethod::Put,
                                std::string(pathOf(RouteId::SetRtspClient)) + "?start=true",
                                wire::rtspClientStartToJson(rtspServerAddress));
}

// Stop carries no data, so unlike start it can be a plain form.
int ControllerImpl::setRtspClientStop(const std::string& address) {
    return controller::putForm(clients, address, "setRtspClientStop", pathOf(RouteId::SetRtspClient), "stop", "true");
}

int ControllerImpl::sendRtspClientStatus(const std::string& address, const int& status) {
    return controller::putForm(clients, address, "sendRtspClientStatus", pathOf(RouteId::SetRtspClient), "status",
                               std::to_string(status));
}

// The level is cast to int because the device expects a number and casts it back to LOG_LEVEL. The
// function at the end adds the success line and supplies the 0.
int ControllerImpl::setLogLevel(const std::string& address, LOG_LEVEL level) {
    return controller::putForm(clients, address, "setLogLevel", pathOf(RouteId::SetLogLevel), "level",
                               std::to_string(static_cast<int>(level)), [&](const httplib::Response&) {
                                   OBLINOR_LOG(LOG_LEVEL_INFO, kControllerLog, address,
                                               " setLogLevel level success:", level);
                                   return 0;
                               });
}

int ControllerImpl::setLogUdpSink(const std::string& address, const std::string& host, unsigned short port) {
    // Host and port travel as one JSON object, which setLogUdpSink on the device reads with
    // logSinkFromJson. The function that logs the success holds references to this method's
    // parameters, so it must not be run after the method returns.
    return controller::sendJson(clients, address, "setLogUdpSink", BodyMethod::Post, pathOf(RouteId::SetLogUdpSink),
                                wire::logSinkToJson({host, port}), [&](const httplib::Response&) {
                                    OBLINOR_LOG(LOG_LEVEL_INFO, kControllerLog, address, " setLogUdpSink success: ",
                                                host, ":", port);
                                    return 0;
                                });
}

// Hands the line to the queue and returns without waiting for the network. The task captures
// copies of both strings, because the caller's may be gone when it runs. The 0 means queued, not
// delivered.
int ControllerImpl::sendRealTimeLog(const std::string& address, const std::string& logText) {
    // The queue is stopped only by our destructor, so the task may use `this`.
    taskQueue->Async([this, address, logText] { sendRealTimeLogNow(address, logText); });
    return 0;
}

// Runs as a task of the queue and keeps one client per address, apart from those in `clients`, so
// that log lines do not use up a client the commands could take.
void ControllerImpl::sendRealTimeLogNow(const std::string& address, const std::string& logText) {
    // The outcome is not reported: a lost log line is not worth a log line.
    try {
        auto found = realTimeLogClients.find(address);
        if (found == realTimeLogClients.end()) {
            std::string error;
            std::shared_ptr<DeviceClient> client = controller::openClient(secure, address, error);
            // Nothing is stored for an address that could not be opened, so the next line for it
            // tries again.
            if (!client) return;
            // Keeps the connection open between requests, so that a stream of log lines does not
            // connect anew for each.
            client->set_keep_alive(true);
            // emplace returns an iterator and a flag; the iterator is put into `found`, so that
            // new and known addresses continue the same way below.
            found = realTimeLogClients.emplace(address, std::move(client)).first;
        }
        std::string text;
        std::string error;
        // A line that cannot be written as JSON, such as one that is not UTF-8, is dropped here
        // and the client stays for the next one.
        if (!wire::serialize(wire::realTimeLogToJson(logText), text, error)) return;
        DeviceClient& client = *found->second;
        // A failed post leaves the client in the map, and the next line for this address uses it
        // again.
        const httplib::Result result = client.Post(pathOf(RouteId::SendRealTimeLog), text, wire::kJsonContentType);
        // Except for a device that is not (or no longer) paired: that is worth a line.
        if (!result && !client.refusal().empty()) controller::logFailure(address, "sendRealTimeLog", client, result);
    } catch (...) {
    }
}

}  // namespace Oblinor
