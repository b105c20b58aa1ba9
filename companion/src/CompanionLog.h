// The one way the companion library writes a log line: the level, the writing
// source (its fixed tag and path), the source line and the message pieces,
// concatenated with no separator (numbers in decimal, booleans as 1 or 0).
// The level is checked first: below the threshold the pieces are neither
// evaluated nor joined.
//
//   QUARNEL_LOG(2, kServerLog, "start refused: port ", port, " is out of range");
//   QUARNEL_LOG_TO(lines, 4, kClientLog, "connecting to ", url);  // held by `lines`
//
// A line goes to the source's sink when it has one (a source whose lines must
// not reach the application while it holds a lock), else to the process's
// logger on the calling thread. QUARNEL_LOG_TO hands it to a sink of the call
// instead: anything callable as sink(level, source, line, message).
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "Quarnel/Logger.h"

namespace Quarnel {

struct LogSource;
using LogSink = void (*)(int level, const LogSource& source, int line, std::string message);

struct LogSource {
    const char* tag;
    const char* path;
    LogSink sink = nullptr;  // null: the process's logger, at once
};

namespace logdetail {

inline void append(std::string& out, const std::string& text) { out += text; }
inline void append(std::string& out, const char* text) {
    if (text) out += text;
}
inline void append(std::string& out, char c) { out += c; }
inline void append(std::string& out, bool value) { out += value ? '1' : '0'; }

template <typename T, typename = std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>>
void append(std::string& out, T value) {
    if constexpr (std::is_enum_v<T>) {
        out += std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else {
        out += std::to_string(value);
    }
}

}  // namespace logdetail

// The pieces joined into one message.
template <typename... Parts>
std::string logMessage(const Parts&... parts) {
    std::string message;
    (logdetail::append(message, parts), ...);
    return message;
}

inline bool logWanted(int level) { return ILogger::instance()->isLoggable(level); }

// Where a line of `source` goes: its sink, or the logger.
inline void deliverLog(int level, const LogSource& source, int line, std::string message) {
    if (source.sink) {
        source.sink(level, source, line, std::move(message));
    } else {
        ILogger::instance()->log(level, source.tag, message, source.path, line);
    }
}

}  // namespace Quarnel

#define QUARNEL_LOG(level, source, ...) QUARNEL_LOG_TO(::Quarnel::deliverLog, level, source, __VA_ARGS__)

#define QUARNEL_LOG_TO(sink, level, source, ...)                                                   \
    do {                                                                                           \
        const int quarnelLogLevel = (level);                                                       \
        if (::Quarnel::logWanted(quarnelLogLevel))                                                 \
            (sink)(quarnelLogLevel, (source), __LINE__, ::Quarnel::logMessage(__VA_ARGS__));       \
    } while (false)
