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
// One client serves one thread at a time, like the library's.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

namespace Oblinor {

// What one answer may make us read: kMaxAnswerHeadBytes of lines (status
// line, headers, chunk framing) and, when its body is read into memory, a
// body of up to kMaxAnswerBodyBytes (the control server's own bound on
// request bodies).
inline constexpr uint64_t kMaxAnswerHeadBytes = 64 * 1024;
inline constexpr uint64_t kMaxAnswerBodyBytes = 1024 * 1024;

class DeviceClient final : public httplib::ClientImpl {
public:
    // With the protocol's 5 s connect, read and write time-outs and TCP_NODELAY.
    DeviceClient(const std::string& host, int port);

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

    // The text to log for a request that got no usable answer.
    std::string errorText(const httplib::Result& result) const;

private:
    friend class DeviceStream;
    struct Budget {
        uint64_t limit = 0;
        uint64_t used = 0;
        uint64_t lineBytes = 0;
    };

    bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& stream)> callback) override;

    uint64_t answerLimit = kMaxAnswerHeadBytes + kMaxAnswerBodyBytes;
    Budget current;
    std::string failureText;
};

}  // namespace Oblinor
