// The one way the library writes a log line: level, the writing source's fixed
// tag and path, the source line, and the message pieces, concatenated with no
// separator (numbers in decimal, booleans as 1 or 0). The message is only built
// when the logger would write it.
#pragma once

#include <string>
#include <type_traits>

#include "Quarnel/Logger.h"

namespace Oblinor {

struct LogSource {
    const char* tag;
    const char* path;
};

inline constexpr LogSource kEngineLog{"Oblinor.EngineImpl", "src/EngineImpl"};
inline constexpr LogSource kControllerLog{"Oblinor.ControllerImpl", "src/ControllerImpl"};
inline constexpr LogSource kEngineJniLog{"EngineJNI", "src/jni/EngineJNI"};
inline constexpr LogSource kControllerJniLog{"ControllerJNI", "src/jni/ControllerJNI"};
inline constexpr LogSource kRtspServerJniLog{"RtspServerJNI", "src/jni/RtspServerJNI"};
inline constexpr LogSource kRtspClientJniLog{"RtspClientJNI", "src/jni/RtspClientJNI"};

namespace logdetail {

inline void append(std::string& out, const std::string& text) { out += text; }
inline void append(std::string& out, const char* text) { out += text; }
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

template <typename... Parts>
void writeLog(int level, const LogSource& source, int line, const Parts&... parts) {
    Quarnel::ILogger* logger = Quarnel::ILogger::instance();
    if (!logger->isLoggable(level)) return;
    std::string message;
    (logdetail::append(message, parts), ...);
    logger->log(level, source.tag, message, source.path, line);
}

}  // namespace Oblinor

// OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Init http server :", port);
#define OBLINOR_LOG(level, source, ...) ::Oblinor::writeLog((level), (source), __LINE__, __VA_ARGS__)
