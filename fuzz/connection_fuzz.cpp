// The control server's connection layer over a socketpair(): the input is the
// byte stream a peer sends on one connection (cut into writes of sizes the
// input picks), served by the real scheduler and routes. Whatever arrives,
// the answers are well-formed HTTP responses with statuses the server
// defines, nothing follows an answer that closes the connection, the body of
// a refused request never runs as a request, and the connection always ends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzInput.h"
#include "QuietLogger.h"
#include "Oblinor/Controller.h"
#include "control/ControlHttpServer.h"
#include "control/HttpAdapter.h"
#include "control/Routes.h"

using namespace Oblinor;
namespace fs = std::filesystem;

namespace {

// Observer calls other than the upload's own question: none may come from
// the body of a refused request.
std::atomic<int> calls{0};
int counted(int result) {
    ++calls;
    return result;
}

class ConnectionObserver : public ControllerObserver {
public:
    explicit ConnectionObserver(std::string inbox) : inbox(std::move(inbox)) {}
    int onGetDeviceConfiguration(const std::string&, DeviceConfiguration&) override { return counted(0); }
    int onGetDeviceFile(const std::string&, const std::string&, const std::string&, std::string&, FILE_TYPE&) override {
        return counted(0);
    }
    int onReceiveDeviceFile(const std::string&, const std::string&, const std::string& value, const std::string&,
                            const int&, std::string& directory) override {
        directory = inbox;
        return value == "no" ? -1 : 0;
    }
    int onReceiveDeviceFileStatus(const std::string&, int) override { return counted(0); }
    int onSetRing(const std::string&, const bool&) override { return counted(0); }
    int onSetKey(const std::string&, const int&) override { return counted(0); }
    int onRealTimeLog(const std::string&, const std::string&) override { return counted(0); }
    int onCustomerString(const std::string&, const std::string& data, std::string& reply) override {
        reply = data;
        return counted(0);
    }
    int onSetDeviceUpgrade(const std::string&, const bool&) override { return counted(0); }
    int onReceiveDeviceUpgradeProgress(const std::string&, const int&) override { return counted(0); }
    int onGetCameraConfiguration(const std::string&, CameraConfiguration&) override { return counted(0); }
    int onSetCameraConfiguration(const std::string&, const CameraConfiguration&) override { return counted(0); }
    int onGetMicrophoneConfiguration(const std::string&, MicrophoneConfiguration&) override { return counted(0); }
    int onSetMicrophoneConfiguration(const std::string&, const MicrophoneConfiguration&) override { return counted(0); }
    int onGetSpeakerConfiguration(const std::string&, SpeakerConfiguration&) override { return counted(0); }
    int onSetSpeakerConfiguration(const std::string&, const SpeakerConfiguration&) override { return counted(0); }
    int onNoticeChannelJoin(const std::string&, const CHANNEL_TYPE&) override { return counted(0); }
    int onNoticeChannelLeave(const std::string&, const CHANNEL_TYPE&) override { return counted(0); }
    int onSetRtspServerStart(const std::string&) override { return counted(0); }
    int onSetRtspServerStop(const std::string&) override { return counted(0); }
    int onReceiveRtspServerStatus(const std::string&, const int&) override { return counted(0); }
    int onSetRtspClientStart(const std::string&, const std::string&) override { return counted(0); }
    int onSetRtspClientStop(const std::string&) override { return counted(0); }
    int onReceiveRtspClientStatus(const std::string&, const int&) override { return counted(0); }
    int onGetRtspServerUrl(const std::string&, std::vector<RtspServerUrlInfo>&) override { return counted(0); }

private:
    std::string inbox;
};

struct Harness {
    Harness() {
        directory = fs::temp_directory_path() / ("oblinor-fuzz-connection-" + std::to_string(::getpid()));
        fs::create_directories(directory);
        observer = new ConnectionObserver(directory.string());
        // Never a real log sink: the fuzzer must not send datagrams anywhere.
        hooks.setLogLevel = [](LOG_LEVEL) {};
        hooks.setUdpSink = [](const std::string&, unsigned short) {};
        for (const wire::Route& route : wire::kRoutes) {
            const httplib::Server::Handler handler = [this](const httplib::Request& request, httplib::Response& response) {
                serveHttpRequest(request, response, nullptr, observer, hooks);
            };
            switch (route.method) {
            case wire::Method::Get: server.Get(route.path, handler); break;
            case wire::Method::Put: server.Put(route.path, handler); break;
            case wire::Method::Post:
                if (route.id == wire::RouteId::SendDeviceFile) {
                    server.Post(route.path, [this](const httplib::Request& request, httplib::Response& response,
                                                   const httplib::ContentReader& reader) {
                        serveHttpRequest(request, response, &reader, observer, hooks);
                    });
                } else {
                    server.Post(route.path, handler);
                }
                break;
            }
        }
        // Short waits: an input ends its connection, but a wait of the library
        // (a read time-out) must not cost seconds per input.
        ConnectionSettings settings = server.connectionSettings();
        settings.readTimeout = std::chrono::milliseconds(200);
        settings.writeTimeout = std::chrono::milliseconds(200);
        settings.bodyRateWindow = std::chrono::milliseconds(200);
        scheduler = server.makeScheduler(settings);
    }

    fs::path directory;
    ConnectionObserver* observer = nullptr;
    ControlHooks hooks;
    ControlHttpServer server;
    std::unique_ptr<ConnectionScheduler> scheduler;
};

// Lives until the process ends (its threads with it).
Harness& harness() {
    static Harness* const instance = new Harness;
    return *instance;
}

// Sends `data` in writes of the given sizes while reading what comes back;
// returns everything read until the server closes (or a generous bound).
std::string exchange(int sock, const std::string& data, fuzzing::FuzzInput& cuts) {
    std::string received;
    std::size_t sent = 0;
    bool halfClosed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        if (sent == data.size() && !halfClosed) {
            ::shutdown(sock, SHUT_WR);
            halfClosed = true;
        }
        pollfd entry{sock, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
        const int ready = ::poll(&entry, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timers
        if (ready < 0) break;
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return received;
            if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        }
        if (!halfClosed && (entry.revents & POLLOUT) != 0) {
            std::size_t piece = 1 + cuts.byte() * 37u;
            if (cuts.done()) piece = data.size() - sent;
            piece = std::min(piece, data.size() - sent);
            const ssize_t n = ::send(sock, data.data() + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) sent = data.size();  // the server closed
        }
    }
    fuzzing::require(false);  // the connection never ended
    return received;
}


bool knownStatus(int status) {
    switch (status) {
    case 100: case 200: case 400: case 404: case 411: case 413: case 414: case 415: case 416: case 417: case 500:
        return true;
    default:
        return false;
    }
}

// Walks the answers: each a status line, headers and a body of its
// Content-Length; nothing after one that says "Connection: close".
void checkAnswers(const std::string& received) {
    std::size_t at = 0;
    while (at < received.size()) {
        fuzzing::require(received.compare(at, 9, "HTTP/1.1 ") == 0);
        const int status = std::atoi(received.c_str() + at + 9);
        fuzzing::require(knownStatus(status));
        const std::size_t headersEnd = received.find("\r\n\r\n", at);
        if (headersEnd == std::string::npos) return;  // cut short by a failed write
        const std::string headers = received.substr(at, headersEnd - at);
        std::size_t length = 0;
        const std::size_t field = headers.find("\r\nContent-Length: ");
        if (field != std::string::npos) length = std::strtoull(headers.c_str() + field + 18, nullptr, 10);
        at = headersEnd + 4;
        if (status == 100) continue;
        at += length;
        if (headers.find("\r\nConnection: close") != std::string::npos) fuzzing::require(at >= received.size());
    }
}

// Requests that are refused without their body being read; the input's
// bytes follow as that body.
std::string refusedWith(int which, std::size_t bodySize) {
    const std::string length = std::to_string(bodySize);
    switch (which) {
    case 0:  // an upload without parameter
        return "POST /v1/device/file HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n";
    case 1:  // an upload the observer refuses
        return "POST /v1/device/file?k=no HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n";
    case 2:  // a compressed body
        return "POST /v1/device/customer HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: " + length +
               "\r\n\r\n";
    case 3:  // a multipart upload
        return "POST /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
               "Content-Length: " + length + "\r\n\r\n";
    default:  // announced too large
        return "PUT /v1/camera/configuration HTTP/1.1\r\nHost: x\r\nContent-Length: " +
               std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::quietLogger();
    Harness& h = harness();
    // The first bytes choose the mode and cut the stream into writes; the rest is the stream.
    const std::size_t control = std::min<size_t>(size, 8);
    fuzzing::FuzzInput input(data, control);
    const int mode = input.byte() % 8;
    std::string stream(reinterpret_cast<const char*>(data) + control, size - control);
    const bool refused = mode >= 3;
    if (refused) stream = refusedWith(mode - 3, stream.size()) + stream;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    calls = 0;
    h.scheduler->adopt(pair[0]);
    const std::string received = exchange(pair[1], stream, input);
    ::close(pair[1]);
    checkAnswers(received);
    if (refused) {
        // One answer, and nothing of the body ran.
        fuzzing::require(calls == 0);
        fuzzing::require(received.find("HTTP/1.1 ", 1) == std::string::npos);
    }

    std::error_code error;
    for (const auto& entry : fs::directory_iterator(h.directory, error)) fs::remove_all(entry.path(), error);
    return 0;
}
