// Hands record snapshots and log lines from the mDNS poll thread to the
// application on a thread of its own.
//
// The poll thread holds avahi's poll lock, which is not recursive, while it
// runs our avahi callbacks; a record callback that called back into the
// service from there would deadlock, and so would a log output (an onLog)
// that waits for an application thread which is calling into the service. So
// the poll thread only posts here: the newest snapshot (a snapshot is
// complete, so a newer one replaces one not yet delivered) and its log lines,
// in order. This thread writes the lines and calls the record callback with
// no lock of the service held. A snapshot posted while no callback is set
// waits for one.
//
// `stop` ends the thread; once it returns no record callback runs any more.
// It joins the thread, except when called from inside the callback itself or
// while the thread is writing log lines: then it detaches it (the thread ends
// right after the call in progress and touches only its shared state), so that
// a log output which waits for the stopping thread cannot deadlock it. Lines
// still queued then are written by `writeQueuedLines`.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Quarnel/mDNS.h"

namespace Quarnel {
namespace mdns {

// A log line of the mDNS service, written later by another thread.
struct LogLine {
    int level = 0;
    const char* tag = "";
    std::string message;
    const char* path = "";
    int line = 0;
};

// Writes the line to the process's logger, on the calling thread.
void writeLogLine(const LogLine& line);

class SnapshotDelivery {
public:
    explicit SnapshotDelivery(std::string source);
    SnapshotDelivery(const SnapshotDelivery&) = delete;
    SnapshotDelivery& operator=(const SnapshotDelivery&) = delete;
    ~SnapshotDelivery();

    // Replaces the callback. Waits for a callback running on another thread
    // to return, so that the old callback is not called after this returns.
    void setCallback(mDNSRecordCallback callback);
    void post(std::vector<mDNSRecord> records);
    void postLine(LogLine line);
    void stop();
    // Writes, on the calling thread, the lines that the stopped thread left.
    void writeQueuedLines();

private:
    struct State {
        std::mutex mutex;                    // guards everything below but `callback`
        std::condition_variable wake;
        std::optional<std::vector<mDNSRecord>> pending;
        std::deque<LogLine> lines;
        bool writingLines = false;           // the thread is in the logger
        bool stopping = false;
        std::recursive_mutex callbackMutex;  // taken before `mutex`; held while the callback runs; guards `callback`
        mDNSRecordCallback callback;
        bool hasCallback = false;            // guarded by `mutex`
    };
    static void run(std::shared_ptr<State> state, std::string source);

    std::shared_ptr<State> state;
    std::thread thread;
};

}  // namespace mdns
}  // namespace Quarnel
