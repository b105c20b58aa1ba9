// A control request as the route handlers see it and the response they make:
// plain values, so that the handlers run the same behind the HTTP server and
// in memory (tests, fuzzing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/Parameters.h"

namespace Oblinor {

class ServedFile;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (case-insensitive), or null.
const std::string* findHeader(const HeaderList& headers, std::string_view name);

// Hands the body to `receiver` piece by piece; false when the body could not be
// read in full (the peer went away) or the receiver refused a piece.
using BodyReceiver = std::function<bool(const char* data, std::size_t size)>;
using BodyReader = std::function<bool(const BodyReceiver& receiver)>;

struct ControlRequest {
    std::string method;            // "GET", "PUT", "POST", ...
    std::string path;              // without the query
    wire::ParameterList parameters;
    HeaderList headers;
    std::string body;              // ignored by the upload route when readBody is set
    std::string remoteAddress;     // the TCP peer's IP address text
    // The upload route reads its body through this when set (the server then
    // streams it from the connection), else from `body`.
    BodyReader readBody;
};

struct ControlResponse {
    int status = 200;
    std::string body;
    std::string contentType;       // empty: no Content-Type, no body
    HeaderList headers;
    // The download route answers with a file streamed from disk.
    bool servesFile = false;
    std::shared_ptr<const ServedFile> servedFile;
    uint32_t servedLength = 0;
};

}  // namespace Oblinor
