#include "control/HttpAdapter.h"

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <memory>
#include <vector>

#include "control/ControlHttpServer.h"
#include "control/FileTransfer.h"

namespace Oblinor {

namespace {

// Enough for bursts of new connections; the library's own backlog of 5 makes
// the sixth waiting client retry after a second.
constexpr int kListenBacklog = 4096;

// The name=value fields of "a=1&b=2" (empty ones between two "&" not counted).
std::size_t fieldCount(std::string_view text) {
    std::size_t count = 0;
    bool inField = false;
    for (const char c : text) {
        if (c == '&') {
            inField = false;
        } else if (!inField) {
            inField = true;
            ++count;
        }
    }
    return count;
}

// True when the query and a form body together carry more than kMaxParameters fields.
bool tooManyParameters(const httplib::Request& request, bool bodyIsFile) {
    const std::size_t question = request.target.find('?');
    std::size_t count = question == std::string::npos ? 0 : fieldCount(std::string_view(request.target).substr(question + 1));
    const std::string contentType = request.get_header_value("Content-Type");
    if (!bodyIsFile && contentType.compare(0, std::strlen(wire::kFormContentType), wire::kFormContentType) == 0)
        count += fieldCount(request.body);
    return count > kMaxParameters;
}

ControlRequest toControlRequest(const httplib::Request& request, const httplib::ContentReader* reader) {
    ControlRequest out;
    out.method = request.method;
    out.path = request.path;
    out.headers.assign(request.headers.begin(), request.headers.end());
    out.remoteAddress = request.remote_addr;  // never the REMOTE_ADDR header, which a client can send too
    const std::string contentType = request.get_header_value("Content-Type");
    if (reader != nullptr) {
        out.parameters = wire::collectParameters(request.target, std::string(), std::string());
        out.readBody = [reader](const BodyReceiver& receiver) {
            return (*reader)([&receiver](const char* data, std::size_t size) { return receiver(data, size); });
        };
    } else {
        out.parameters = wire::collectParameters(request.target, contentType, request.body);
        out.body = request.body;
    }
    return out;
}

void apply(ControlResponse&& from, httplib::Response& to) {
    to.status = from.status;
    for (auto& [name, value] : from.headers) to.set_header(name.c_str(), value);
    if (from.servesFile) {
        auto buffer = std::make_shared<std::vector<char>>(kFilePieceSize);
        to.set_content_provider(
            from.servedLength, from.contentType,
            [file = std::move(from.servedFile), buffer](size_t offset, size_t, httplib::DataSink& sink) noexcept {
                // A provider that throws would end the process; refusing ends the response early.
                try {
                    std::size_t size = 0;
                    if (!file->readPiece(offset, buffer->data(), size)) return false;
                    sink.write(buffer->data(), size);
                    return true;
                } catch (...) {
                    return false;
                }
            });
    } else if (!from.contentType.empty()) {
        to.set_content(std::move(from.body), from.contentType.c_str());
    }
}

}  // namespace

void serveHttpRequest(const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader* reader, ControllerObserver* observer,
                      const ControlHooks& hooks) noexcept {
    try {
        // No route answers part of its content: drop a Range request so that
        // the library neither answers 206 nor slices a served file.
        const_cast<httplib::Request&>(request).ranges.clear();
        if (tooManyParameters(request, reader != nullptr)) {
            response.status = 400;
            return;
        }
        apply(handleControlRequest(toControlRequest(request, reader), observer, hooks), response);
    } catch (const std::exception& e) {
        response = httplib::Response();
        response.status = 500;
        response.set_header(kExceptionWhatHeader, escapeLineBreaks(e.what()));
    } catch (...) {
        response = httplib::Response();
        response.status = 500;
    }
}

bool listenForControl(httplib::Server& server, int port) {
    auto listenSocket = std::make_shared<std::atomic<int>>(-1);
    server.set_tcp_nodelay(true);
    server.set_socket_options([listenSocket](socket_t sock) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listenSocket->store(sock);
    });
    if (!server.bind_to_port("0.0.0.0", port)) return false;
    if (const int sock = listenSocket->load(); sock >= 0) ::listen(sock, kListenBacklog);
    return server.listen_after_bind();
}

}  // namespace Oblinor
