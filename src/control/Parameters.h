// Request parameters of the control protocol, shared by the server and the
// controller: the ordered parameter list, number parsing and device addresses.
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Oblinor::wire {

using Parameter = std::pair<std::string, std::string>;

// The parameters of one request: query pairs first, then form-body pairs, then
// ordered by name (byte-wise); pairs of one name keep their arrival order.
// Names and values are percent-decoded ('+' reads as a blank).
class ParameterList {
public:
    ParameterList() = default;
    explicit ParameterList(std::vector<Parameter> arrival);

    const std::vector<Parameter>& items() const { return parameters; }
    bool empty() const { return parameters.empty(); }
    // The first pair named `name`, or null.
    const Parameter* find(std::string_view name) const;

private:
    std::vector<Parameter> parameters;
};

inline constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

// Appends the pairs of "a=1&b=2" (percent-decoded; pairs with empty names are skipped).
void appendQueryPairs(std::string_view text, std::vector<Parameter>& out);
// The parameters of a request: its target's query, and the body when the
// content type is the form type.
ParameterList collectParameters(std::string_view target, std::string_view contentType, std::string_view body);
std::string percentDecode(std::string_view text);

// Number parsing in the manner of strtol: leading white space and a sign, then
// digits up to the first other character.
enum class NumberStatus { Ok, OutOfRange, InvalidArgument };
NumberStatus parseInt(std::string_view text, int& value);
NumberStatus parseInt64(std::string_view text, int64_t& value);
// "out_of_range" or "invalid_argument", the log texts of a failed parse.
const char* numberFailureText(NumberStatus status);

// A device address: [http://]host[:port], an IPv6 host in square brackets,
// port 80 when none is given.
struct DeviceAddress {
    std::string host;
    int port = 80;
};
// False with `error` set for any other scheme, a port outside 1 to 65535 or a
// text that is not an address.
bool parseDeviceAddress(std::string_view text, DeviceAddress& address, std::string& error);

}  // namespace Oblinor::wire
