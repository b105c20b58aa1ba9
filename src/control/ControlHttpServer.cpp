#include "control/ControlHttpServer.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "control/PairingRoutes.h"
#include "control/Routes.h"
#include "engine/Log.h"
#include "secure/SecureMode.h"

namespace Oblinor {

namespace {

// One peer with an untrusted certificate can send requests as fast as it
// likes: at most this many refusals a second are logged one by one.
constexpr std::size_t kRefusalLogLinesPerSecond = 20;

bool isUpload(const httplib::Request& request) {
    return request.method == "POST" && request.path == wire::pathOf(wire::RouteId::SendDeviceFile);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// True when every Content-Encoding names identity only (or there is none).
bool identityEncoded(const httplib::Request& request) {
    const auto range = request.headers.equal_range("Content-Encoding");
    for (auto it = range.first; it != range.second; ++it) {
        std::string_view list = it->second;
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string_view coding = trimmed(list.substr(0, comma));
            if (!coding.empty() && (coding.size() != 8 || ::strncasecmp(coding.data(), "identity", 8) != 0)) return false;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    return true;
}

bool startsWithNoCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool isChunked(const httplib::Request& request) {
    // The library's own test for a chunked body.
    return ::strcasecmp(request.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

// Content-Length as the library reads it (strtoull: a sign or junk included), 0 without one.
uint64_t lengthOf(const httplib::Request& request) {
    if (!request.has_header("Content-Length")) return 0;
    return std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);
}

// The status that refuses a request from its headers alone, or 0.
int refusalOf(const httplib::Request& request) {
    // Two of the fields are the library's own (REMOTE_ADDR, REMOTE_PORT).
    if (request.headers.size() > kMaxHeaderFields + 2) return 400;
    if (!identityEncoded(request)) return 415;
    if (isUpload(request)) {
        // The file comes with its length, as raw bytes.
        if (request.has_header("Transfer-Encoding")) return 411;
        if (startsWithNoCase(request.get_header_value("Content-Type"), "multipart/")) return 415;
    } else if (!isChunked(request) && lengthOf(request) > kMaxBodyBytes) {
        return 413;
    }
    return 0;
}

void refuseUntrusted(httplib::Response& response) {
    response.status = 403;
    response.set_content("{}", wire::kJsonContentType);
}

// Runs for every answer just before it is written.
void beforeAnswer(const httplib::Request&, httplib::Response& response) {
    Connection* connection = currentConnection();
    if (connection == nullptr) return;
    if (!connection->bodyConsumed()) connection->mustClose = true;
    if (!connection->mustClose) return;
    response.headers.erase("Keep-Alive");
    if (!response.has_header("Connection")) response.set_header("Connection", "close");
}

}  // namespace

ControlHttpServer::ControlHttpServer(std::shared_ptr<SecureMode> secureMode) : secure(std::move(secureMode)) {
    restoreSigpipe();
    if (secure) set_keep_alive_max_count(kSecureKeepAliveRequests);
    new_task_queue = [this]() -> httplib::TaskQueue* {
        scheduler = makeScheduler().release();
        return scheduler;
    };
    // Runs once a request's headers are parsed, before the library reads any
    // of its body: tells the connection how the body is framed and refuses
    // what we do not read. A refused body stays unread, so the connection
    // closes after the answer (see beforeAnswer).
    set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        Connection* connection = currentConnection();
        if (connection == nullptr) return HandlerResponse::Unhandled;
        connection->beginBody(isChunked(request) ? BodyFraming::Chunked : BodyFraming::Length, lengthOf(request),
                              isUpload(request) ? 0 : kMaxBodyBytes);
        if (authorisationRefusal(request) != 0) {
            refuseUntrusted(response);
            return HandlerResponse::Handled;
        }
        const int refusal = refusalOf(request);
        if (refusal == 0) return HandlerResponse::Unhandled;
        if (refusal == 400) connection->mustClose = true;  // a header flood: no more from this peer
        response.status = refusal;
        return HandlerResponse::Handled;
    });
    // A client that waits for "100 Continue" hears a refusal instead, and
    // does not send the body at all.
    set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (authorisationRefusal(request) != 0) {
            refuseUntrusted(response);
            return 403;
        }
        const int refusal = refusalOf(request);
        if (refusal == 0) return 100;
        response.status = refusal;  // the library answers with the response, not the returned code
        return refusal;
    });
    set_post_routing_handler(beforeAnswer);
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
        Connection* connection = currentConnection();
        if (connection != nullptr && connection->bodyTooLarge) response.status = 413;
        return HandlerResponse::Unhandled;
    }));
}

ControlHttpServer::~ControlHttpServer() = default;

int ControlHttpServer::authorisationRefusal(const httplib::Request& request) {
    if (!secure) return 0;
    Connection* connection = currentConnection();
    const std::string fingerprint = connection != nullptr ? connection->peerFingerprint() : std::string();
    if (isPairingRequest(request.method, request.path)) return 0;
    if (!fingerprint.empty() && secure->trust().trusts(fingerprint)) return 0;
    std::size_t unlogged = 0;
    {
        std::lock_guard<std::mutex> lock(refusalLogMutex);
        const SchedulerClock::time_point now = SchedulerClock::now();
        if (now - refusalLogSecond >= std::chrono::seconds(1)) {
            refusalLogSecond = now;
            refusalsLogged = 0;
        }
        if (refusalsLogged == kRefusalLogLinesPerSecond) {
            ++refusalsUnlogged;
            return 403;
        }
        ++refusalsLogged;
        unlogged = refusalsUnlogged;
        refusalsUnlogged = 0;
    }
    if (unlogged == 0) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kEngineLog, "Control server refused ", request.remote_addr,
                    ": its certificate ", fingerprint.empty() ? "(none)" : fingerprint, " is not paired");
    } else {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kEngineLog, "Control server refused ", request.remote_addr,
                    ": its certificate ", fingerprint.empty() ? "(none)" : fingerprint, " is not paired (",
                    unlogged, " more refusals not logged)");
    }
    return 403;
}

ConnectionSettings ControlHttpServer::connectionSettings() const {
    ConnectionSettings settings;
    settings.keepAliveMaxCount = keep_alive_max_count_;
    settings.keepAliveTimeout = std::chrono::seconds(keep_alive_timeout_sec_);
    settings.readTimeout = std::chrono::milliseconds(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
    settings.writeTimeout = std::chrono::milliseconds(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    return settings;
}

std::unique_ptr<ConnectionScheduler> ControlHttpServer::makeScheduler(const ConnectionSettings& settings) {
    return std::make_unique<ConnectionScheduler>(
        settings,
        [this](httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
            return process_request(stream, closeConnection, connectionClosed, std::function<void(httplib::Request&)>());
        },
        secure ? secure->serverContext() : nullptr);
}

bool ControlHttpServer::process_and_close_socket(socket_t sock) {
    if (scheduler == nullptr) {
        ::close(sock);
        return false;
    }
    scheduler->adopt(sock);
    return true;
}

}  // namespace Oblinor
