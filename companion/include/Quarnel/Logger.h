// The process-wide logger.
//
// A line is written when its level is at most the threshold (smaller is more
// severe). Each written line looks like
//   2026-12-20 23:07:19.123 INFO Oblinor.EngineImpl: Engine release (src/EngineImpl:210)
// and goes to every output that is on: standard error (ownOutput), the log file
// logPath/logName (appended, directory created when missing), the UDP sink (one
// datagram per line) and the output callback (called on the thread that logs;
// lines logged from inside the callback are not handed to it again).
//
// File rotation: when the file would grow past maxFileSizeMB MiB, it is renamed
// to logName.1 (older ones move up to .2, .3, ...) and a new file starts; at
// most maxFileCount files are kept in all, the current one included. A size of 0
// or less turns rotation off; a count of 1 or less keeps only the current file.
//
// Before the first configure() the logger writes to standard error at level 4.
// shutdown() flushes and closes the file and the UDP sink and drops the output
// callback; lines after it go nowhere until the next configure().
// Every operation is safe to call from any thread.
#pragma once

#include <functional>
#include <string>

#include "Quarnel/Export.h"

namespace Quarnel {

struct LoggerConfiguration {
    bool ownOutput = true;        // also write lines to standard error
    int maxFileSizeMB = 20;       // rotate the log file beyond this many MiB
    int maxFileCount = 10;        // files kept, the current one included
    int level = 4;                // threshold
    std::string logPath;          // directory of the log file; no file when empty
    std::string logName;          // file name of the log file; no file when empty
};

using LogOutputCallback = std::function<void(const std::string& line)>;

class QUARNEL_API ILogger {
public:
    static ILogger* instance();

    virtual void configure(const LoggerConfiguration& configuration) = 0;
    virtual void shutdown() = 0;
    virtual void setLevel(int level) = 0;
    // An empty callback removes it.
    virtual void setOutputCallback(LogOutputCallback callback) = 0;
    // An empty host or port 0 turns the sink off. A host that does not resolve
    // is reported once on standard error and leaves the sink off. The host is
    // resolved on the calling thread while the other threads go on logging
    // (to the previous sink); of calls that overlap, the one made last decides
    // the sink, and a shutdown() made meanwhile keeps it closed.
    virtual void setUdpSink(const std::string& host, unsigned short port) = 0;
    virtual void log(int level, const std::string& tag, const std::string& message, const std::string& file,
                     int line) = 0;
    // True when a line of this level would be written: lets callers skip
    // building a message that nobody reads.
    virtual bool isLoggable(int level) const = 0;

protected:
    virtual ~ILogger() = default;
};

}  // namespace Quarnel
