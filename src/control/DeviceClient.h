// The controller's HTTP client for one device: cpp-httplib's client over a
// socket stream of our own.
//
// The stream sends with MSG_NOSIGNAL, so a device that answers early and
// closes makes the request fail (-1 for the operation) instead of raising
// SIGPIPE in the host program. It also bounds what one answer may make us
// read: the library would otherwise take endless header lines, chunked bodies
// and bodies announced as gigabytes into memory. Answers are never
// decompressed (the protocol does not compress).
//
// In secure mode the client speaks TLS over that socket with the engine's
// certificate and sends a request only to a device whose certificate is
// paired: it checks before every request, on a new connection and on a
// kept-alive one, so a device revoked meanwhile gets nothing more. The TLS
// connection belongs to the socket it was made on and goes with it.
//
// One client serves one thread at a time, like the library's.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "secure/OpenSslPointers.h"

namespace Oblinor {

class SecureMode;

// What one answer may make us read: kMaxAnswerHeadBytes of lines (status
// line, headers, chunk framing) and, when its body is read into memory, a
// body of up to kMaxAnswerBodyBytes (the control server's own bound on
// request bodies).
inline constexpr uint64_t kMaxAnswerHeadBytes = 64 * 1024;
inline constexpr uint64_t kMaxAnswerBodyBytes = 1024 * 1024;

class DeviceClient final : public httplib::ClientImpl {
public:
    // With the protocol's 5 s connect, read and write time-outs and TCP_NODELAY;
    // over TLS with the engine's identity when `secure` is not null (the TLS
    // handshake has the connect time-out).
    DeviceClient(const std::string& host, int port, std::shared_ptr<SecureMode> secure = nullptr);
    ~DeviceClient() override;

    // Secure mode, for pairing only: the device need not be paired, and the
    // client makes one connection at most, so that every request goes over
    // the first one (a request after it closed fails).
    void allowUnpairedDeviceOnOneConnection() { pairingConnection = true; }
    // Connects (and in secure mode shakes hands) now rather than with the
    // first request; the requests then use this connection when kept alive.
    // False with `error` set when that fails.
    bool connect(std::string& error);
    // Secure mode: whether the TLS connection is open and quiet, as a kept-alive
    // one between answers is (a close_notify, the end of the stream or bytes
    // nobody asked for mean that the device is done with it).
    bool stillOpen();
    // The TLS connection of the open socket; null in plain mode or when none is open.
    SSL* tls() const { return tlsConnection.get(); }
    // The device as trusted pairings name it: "host:port" ("[host]:port" for IPv6).
    std::string pairingAddress() const;

    // The bytes that each answer may take on the wire from now on, head and
    // body together; kMaxAnswerHeadBytes + kMaxAnswerBodyBytes unless set.
    // Its lines may take kMaxAnswerHeadBytes of that in any case.
    void limitAnswers(uint64_t bytes) { answerLimit = bytes; }
    // From a response handler: the answer being read may take `bytes` more
    // (a download that announced its length).
    void allowMore(uint64_t bytes) { current.limit += std::min(bytes, UINT64_MAX - current.limit); }

    // Why the last request failed, when this client gave up on it rather than
    // the library ("AnswerTooLarge", or the text given to giveUp); else empty.
    const std::string& failure() const { return failureText; }
    // From a response handler, before it returns false: the reason to report.
    void giveUp(std::string reason) { failureText = std::move(reason); }

    // Why the last request was not sent to the device (its certificate is not
    // paired, or differs from the paired one); else empty.
    const std::string& refusal() const { return refusalText; }

    // The text to log for a request that got no usable answer.
    std::string errorText(const httplib::Result& result) const;

private:
    friend class DeviceStream;
    struct Budget {
        uint64_t limit = 0;
        uint64_t used = 0;
        uint64_t lineBytes = 0;
    };

    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override;
    void shutdown_ssl(Socket& socket, bool shutdown_gracefully) override;
    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& stream)> callback) override;

    bool handshake(int sock);
    // Whether the device's certificate is paired; else sets refusalText.
    bool devicePaired();
    void dropTls(bool gracefully);

    const std::shared_ptr<SecureMode> secure;
    bool pairingConnection = false;
    int connections = 0;
    // The TLS connection and the socket it runs on: one never outlives or
    // changes the other.
    SslPtr tlsConnection;
    int tlsSocket = -1;

    uint64_t answerLimit = kMaxAnswerHeadBytes + kMaxAnswerBodyBytes;
    Budget current;
    std::string failureText;
    std::string refusalText;
};

}  // namespace Oblinor
