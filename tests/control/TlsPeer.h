// A TLS client for the tests of the control server in secure mode: OpenSSL
// over a blocking socket (every wait bounded by socket time-outs), requests
// written by hand, one answer read at a time. Also the bytes of a
// ClientHello, for peers that stall in the handshake.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "secure/Identity.h"
#include "secure/OpenSslPointers.h"
#include "secure/TlsContext.h"

namespace tlstest {

// SSL over a plain socket writes with write(): a server that closed first
// would end the test program with SIGPIPE.
inline const bool kSigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A client context presenting `identity`, or none at all without one.
inline Oblinor::SslContextPtr clientContext(const Oblinor::Identity* identity) {
    std::string error;
    if (identity != nullptr) return Oblinor::makeClientTlsContext(*identity, error);
    Oblinor::SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

// The first flight a client sends (its ClientHello).
inline std::string clientHello() {
    Oblinor::SslContextPtr context = clientContext(nullptr);
    Oblinor::SslPtr ssl(SSL_new(context.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_connect(ssl.get());  // wants the server's answer
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    ERR_clear_error();
    return hello;
}

struct Answer {
    int status = -1;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

class TlsPeer {
public:
    // Takes `sock` and shakes hands as `identity` (none: presents no certificate).
    TlsPeer(int sock, const Oblinor::Identity* identity) : sock(sock), context(clientContext(identity)) {
        timeval timeout{10, 0};
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        ssl.reset(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), sock);
        connected = SSL_connect(ssl.get()) == 1;
        // In TLS 1.3 a refused client certificate shows only at the first read.
        ERR_clear_error();
    }
    ~TlsPeer() {
        ssl.reset();
        if (sock >= 0) ::close(sock);
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    bool handshaken() const { return connected; }
    SSL* get() const { return ssl.get(); }
    std::string serverFingerprint() const { return Oblinor::peerFingerprint(ssl.get()); }
    std::string channelBinding() const { return Oblinor::pairingChannelBinding(ssl.get()); }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const int n = SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One answer (its body by Content-Length), or nothing once the server
    // closed or failed first.
    std::optional<Answer> receive() {
        std::size_t headEnd;
        while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return std::nullopt;
        Answer answer;
        const std::string head = pending.substr(0, headEnd);
        pending.erase(0, headEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        if (statusLine.size() > 12) answer.status = std::atoi(statusLine.c_str() + 9);
        while (lineEnd != std::string::npos) {
            const std::size_t next = head.find("\r\n", lineEnd + 2);
            const std::size_t lineLength = next == std::string::npos ? std::string::npos : next - lineEnd - 2;
            const std::string line = head.substr(lineEnd + 2, lineLength);
            lineEnd = next;
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::size_t from = colon + 1;
            while (from < line.size() && line[from] == ' ') ++from;
            answer.headers[name] = line.substr(from);
        }
        const std::size_t length = std::strtoull(answer.header("content-length").c_str(), nullptr, 10);
        while (pending.size() < length)
            if (!fill()) return std::nullopt;
        answer.body = pending.substr(0, length);
        pending.erase(0, length);
        return answer;
    }

    // Sends one request and reads its answer (status -1 when none came).
    Answer request(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& headers = "") {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: device\r\n" + headers;
        if (!body.empty() || method == "POST" || method == "PUT")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "\r\n" + body;
        if (!send(text)) return Answer{};
        return receive().value_or(Answer{});
    }

    // True when the server ended the connection with close_notify.
    bool closedCleanly() {
        char byte;
        const int n = SSL_read(ssl.get(), &byte, 1);
        const int error = SSL_get_error(ssl.get(), n);
        ERR_clear_error();
        return n <= 0 && error == SSL_ERROR_ZERO_RETURN;
    }

private:
    bool fill() {
        char buffer[65536];
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int sock;
    Oblinor::SslContextPtr context;
    Oblinor::SslPtr ssl;
    bool connected = false;
    std::string pending;
};

}  // namespace tlstest
