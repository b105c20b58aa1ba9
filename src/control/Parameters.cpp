/*
 * Turns raw request text into ordered parameters, integers and device addresses. collectParameters
 * splits the query and, for form bodies, the body into pairs, decodes them and hands them to
 * ParameterList, which sorts them. Number parsing and address parsing write their result only on
 * success, so a caller's default survives a failure.
 */
#include "control/Parameters.h"

#include <algorithm>
#include <limits>

namespace Oblinor::wire {

ParameterList::ParameterList(std::vector<Parameter> arrival) : parameters(std::move(arrival)) {
    // Stability is what keeps pairs of one name in arrival order, so find returns a query pair
    // ahead of a form pair of the same name.
    std::stable_sort(parameters.begin(), parameters.end(),
                     [](const Parameter& a, const Parameter& b) { return a.first < b.first; });
}

const Parameter* ParameterList::find(std::string_view name) const {
    // The returned pointer refers into the list and must not outlive it.
    for (const auto& parameter : parameters)
        if (parameter.first == name) return &parameter;
    return nullptr;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A fixed set, so the result does not depend on the process locale as isspace would.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

template <typename T>
NumberStatus parseDecimal(std::string_view text, T& value) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    // Steps over one sign at most: "--5" meets a second '-' where a digit must be and is invalid.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return NumberStatus::InvalidArgument;
    // Accumulate towards the sign so that the minimum itself parses.
    constexpr T kMin = std::numeric_limits<T>::min();
    constexpr T kMax = std::numeric_limits<T>::max();
    T result = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const T digit = static_cast<T>(text[i] - '0');
        if (overflow) continue;  // strtol reads every digit before it reports the range
        if (negative) {
            // Tests before multiplying, as signed overflow is undefined. For int32_t with result
            // -214748364, digit 8 gives the bound -214748364 and passes to -2147483648, while
            // digit 9 gives -214748363 and overflows.
            if (result < (kMin + digit) / 10) overflow = true;
            else result = static_cast<T>(result * 10 - digit);
        } else {
            // The mirror case: with result 214748364, digit 7 passes to 2147483647 and digit 8
            // lowers the bound to 214748363 and overflows.
            if (result > (kMax - digit) / 10) overflow = true;
            else result = static_cast<T>(result * 10 + digit);
        }
    }
    if (overflow) return NumberStatus::OutOfRange;
    value = result;
    return NumberStatus::Ok;
}

}  // namespace

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both hex digits must lie inside the text. A cut-off "%4" or a bad "%zz" is not an error;
        // its '%' is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2B" gives 2 * 16 + 11 = 43, a real plus sign, whereas a bare '+' becomes a
                // blank below. Decoded output is not scanned again, so "%2541" yields "%41".
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += c == '+' ? ' ' : c;
    }
    return out;
}

void appendQueryPairs(std::string_view text, std::vector<Parameter>& out) {
    while (!text.empty()) {
        // find returns npos for the last pair; min turns that into the rest of the text, and the
        // prefix removal then empties it and ends the loop.
        const std::size_t end = std::min(text.find('&'), text.size());
        const std::string_view pair = text.substr(0, end);
        text.remove_prefix(end == text.size() ? end : end + 1);
        const std::size_t equals = pair.find('=');
        const std::string_view name = pair.substr(0, equals);
        if (name.empty()) continue;
        // Splits at the first '=' only: "a=b=c" has the value "b=c", and "flag" has an empty one.
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        // Decoding follows the splitting, so an encoded "%26" or "%3D" ends up in the data and
        // does not act as a separator.
        out.emplace_back(percentDecode(name), percentDecode(value));
    }
}

ParameterList collectParameters(std::string_view target, std::string_view contentType, std::string_view body) {
    std::vector<Parameter> arrival;
    const std::size_t question = target.find('?');
    if (question != std::string_view::npos) appendQueryPairs(target.substr(question + 1), arrival);
    // A prefix test, so a content type followed by "; charset=utf-8" still counts as a form. The
    // comparison is case-sensitive.
    if (contentType.substr(0, std::string_view(kFormContentType).size()) == kFormContentType)
        appendQueryPairs(body, arrival);
    return ParameterList(std::move(arrival));
}

NumberStatus parseInt(std::string_view text, int& value) {
    int32_t parsed = 0;
    const NumberStatus status = parseDecimal<int32_t>(text, parsed);
    if (status == NumberStatus::Ok) value = parsed;
    return status;
}

NumberStatus parseInt64(std::string_view text, int64_t& value) { return parseDecimal<int64_t>(text, value); }

const char* numberFailureText(NumberStatus status) {
    // Meant for a failed parse; Ok would also read as "invalid_argument".
    return status == NumberStatus::OutOfRange ? "out_of_range" : "invalid_argument";
}

bool parseDeviceAddress(std::string_view text, DeviceAddress& address, std::string& error) {
    std::string_view rest = text;
    const std::size_t schemeEnd = rest.find("://");
    if (schemeEnd != std::string_view::npos) {
        const std::string_view scheme = rest.substr(0, schemeEnd);
        if (scheme != "http") {
            error = "unsupported scheme '" + std::string(scheme) + "'";
            return false;
        }
        rest.remove_prefix(schemeEnd + 3);
    }
    std::string host;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        // A position of 1 means "[]", an empty host. For "[::1]:8080" the bracket is at 4, the
        // host is "::1" and ":8080" remains for the port.
        if (close == std::string_view::npos || close == 1) {
            error = "invalid address '" + std::string(text) + "'";
            return false;
        }
        host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
    } else {
        // Without brackets the first colon ends the host, so a bare "::1" has an empty host and is
        // refused.
        const std::size_t end = std::min(rest.find(':'), rest.size());
        host = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // Refuses a path, query or fragment after the host, so "host/" is not an address.
    if (host.empty() || host.find_first_of("/?#[] ") != std::string::npos) {
        error = "invalid address '" + std::string(text) + "'";
        return false;
    }
    int port = 80;
    if (!rest.empty()) {
        if (rest.front() != ':') {
            error = "invalid address '" + std::string(text) + "'";
            return false;
        }
        rest.remove_prefix(1);
        // parseInt alone would accept a sign, leading blanks and trailing text, so the digits are
        // checked first. Five of them reach 99999 at most, which fits an int and leaves the range
        // test to reject anything above 65535.
        const bool digitsOnly = !rest.empty() && rest.size() <= 5 &&
                                std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digitsOnly || parseInt(rest, port) != NumberStatus::Ok || port < 1 || port > 65535) {
            error = "invalid port '" + std::string(rest) + "'";
            return false;
        }
    }
    // Written only here, so a refused text leaves address untouched.
    address.host = std::move(host);
    address.port = port;
    return true;
}

}  // namespace Oblinor::wire
