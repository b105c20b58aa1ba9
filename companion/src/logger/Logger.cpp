// The process-wide logger: threshold filtering and four outputs (standard
// error, a rotating file, a UDP sink, a callback).
//
// Threading: `threshold` and `active` are atomics, so a filtered line costs two
// loads. `outputMutex` guards the outputs and is held while a line is written to
// them, which keeps the lines of concurrent threads whole and in one order per
// output. The callback runs after the lock is released, on the logging thread.
#include "Quarnel/Logger.h"

#include <sys/time.h>
#include <time.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "logger/RotatingFile.h"
#include "logger/UdpSink.h"

namespace Quarnel {

namespace {

const char* levelName(int level, char (&buffer)[16]) {
    switch (level) {
        case 2: return "ERROR";
        case 3: return "WARN";
        case 4: return "INFO";
        case 5: return "DEBUG";
        default: std::snprintf(buffer, sizeof buffer, "L%d", level); return buffer;
    }
}

std::string formatLine(int level, const std::string& tag, const std::string& message, const std::string& file,
                       int line) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
    char levelBuffer[16];
    std::string text;
    text.reserve(64 + tag.size() + message.size() + file.size());
    text.append(stamp).append(" ").append(levelName(level, levelBuffer)).append(" ");
    text.append(tag).append(": ").append(message);
    text.append(" (").append(file).append(":").append(std::to_string(line)).append(")");
    return text;
}

// Set while this thread runs the output callback, so that a line the callback
// logs itself is not handed back to it (which would recurse without end).
thread_local bool insideCallback = false;

class Logger final : public ILogger {
public:
    void configure(const LoggerConfiguration& configuration) override {
        std::lock_guard<std::mutex> lock(outputMutex);
        ownOutput = configuration.ownOutput;
        if (!configuration.logPath.empty() && !configuration.logName.empty()) {
            const int64_t maxBytes = static_cast<int64_t>(configuration.maxFileSizeMB) * 1024 * 1024;
            file.open(configuration.logPath, configuration.logName, maxBytes, configuration.maxFileCount);
        } else {
            file.close();
        }
        threshold.store(configuration.level);
        active.store(true);
    }

    void shutdown() override {
        std::lock_guard<std::mutex> lock(outputMutex);
        active.store(false);
        file.close();
        // A setUdpSink still resolving from before does not reopen the sink.
        udpInstalled = ++udpRequests;
        udpSink.close();
        callback.reset();
        std::fflush(stderr);
    }

    void setLevel(int level) override { threshold.store(level); }

    void setOutputCallback(LogOutputCallback newCallback) override {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (newCallback) {
            callback = std::make_shared<LogOutputCallback>(std::move(newCallback));
        } else {
            callback.reset();
        }
    }

    void setUdpSink(const std::string& host, unsigned short port) override {
        // Resolving may take as long as the resolver does: do it without the
        // lock, so that other threads go on logging, then swap the socket in.
        // Calls that overlap end as the last one started says.
        const uint64_t request = ++udpRequests;
        int socket = host.empty() || port == 0 ? -1 : openUdpSinkSocket(host, port);
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            if (request > udpInstalled) {
                udpInstalled = request;
                udpSink.replace(socket);
                socket = -1;
            }
        }
        if (socket >= 0) ::close(socket);  // a later call has won meanwhile
    }

    bool isLoggable(int level) const override { return active.load() && level <= threshold.load(); }

    void log(int level, const std::string& tag, const std::string& message, const std::string& fileName,
             int line) override {
        if (!isLoggable(level)) return;
        const std::string text = formatLine(level, tag, message, fileName, line);
        std::shared_ptr<LogOutputCallback> target;
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            if (!active.load()) return;
            if (ownOutput) {
                std::fwrite(text.data(), 1, text.size(), stderr);
                std::fputc('\n', stderr);
            }
            file.write(text);
            udpSink.send(text);
            target = callback;
        }
        if (target && !insideCallback) {
            insideCallback = true;
            try {
                (*target)(text);
            } catch (...) {
                // An output must never take the logging thread down with it.
            }
            insideCallback = false;
        }
    }

private:
    std::atomic<int> threshold{4};
    std::atomic<bool> active{true};

    std::atomic<uint64_t> udpRequests{0};  // numbers the setUdpSink calls (and shutdowns)

    std::mutex outputMutex;  // guards everything below
    bool ownOutput = true;
    RotatingFile file;
    UdpSink udpSink;
    uint64_t udpInstalled = 0;  // the number of the request whose socket udpSink holds
    std::shared_ptr<LogOutputCallback> callback;
};

}  // namespace

ILogger* ILogger::instance() {
    // Never destroyed: threads may still log while the process exits.
    static Logger* logger = new Logger();
    return logger;
}

}  // namespace Quarnel
