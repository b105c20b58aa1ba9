/*
 * Hands record snapshots and log lines from posting threads to one worker thread, so that callback
 * and logger run without the queue mutex held. Posts fill the shared state and wake the worker,
 * which writes queued lines before it delivers a snapshot. The worker co-owns that state, so it
 * can outlive the object once detached.
 */
#include "mdns/SnapshotDelivery.h"

#include "Quarnel/Logger.h"

namespace Quarnel {
namespace mdns {

void writeLogLine(const LogLine& line) {
    ILogger* logger = ILogger::instance();
    if (logger->isLoggable(line.level)) logger->log(line.level, line.tag, line.message, line.path, line.line);
}

SnapshotDelivery::SnapshotDelivery(std::string source)
    : state(std::make_shared<State>()), thread(&SnapshotDelivery::run, state, std::move(source)) {}

SnapshotDelivery::~SnapshotDelivery() {
    stop();
    writeQueuedLines();
}

// Waits for a callback running on another thread, so the old one is no longer in use when this
// returns.
void SnapshotDelivery::setCallback(mDNSRecordCallback callback) {
    // Lock order: callbackMutex, then mutex. Recursive: the callback itself may
    // replace the callback.
    std::lock_guard<std::recursive_mutex> running(state->callbackMutex);
    state->callback = std::move(callback);
    std::lock_guard<std::mutex> lock(state->mutex);
    // Lets the worker's wait condition test for a callback under mutex alone; taking callbackMutex
    // there would reverse the lock order.
    state->hasCallback = static_cast<bool>(state->callback);
    state->wake.notify_all();
}

void SnapshotDelivery::post(std::vector<mDNSRecord> records) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // One slot, not a queue: if snapshots 1, 2 and 3 arrive during a callback, only 3 is delivered
    // next.
    state->pending = std::move(records);
    state->wake.notify_all();
}

void SnapshotDelivery::postLine(LogLine line) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->lines.push_back(std::move(line));
    state->wake.notify_all();
}

void SnapshotDelivery::stop() {
    bool writing = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
        writing = state->writingLines;
        state->wake.notify_all();
    }
    if (!thread.joinable()) return;
    // Joining would wait for a logger call in progress, or for itself when the callback calls
    // stop().
    if (writing || thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

// The worker quits on stopping without draining lines, so the destructor writes the rest here.
void SnapshotDelivery::writeQueuedLines() {
    std::deque<LogLine> left;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        left.swap(state->lines);
    }
    for (const LogLine& line : left) writeLogLine(line);
}

void SnapshotDelivery::run(std::shared_ptr<State> state, std::string source) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] {
            return state->stopping || !state->lines.empty() || (state->pending && state->hasCallback);
        });
        if (state->stopping) return;
        if (!state->lines.empty()) {
            std::deque<LogLine> lines;
            lines.swap(state->lines);
            state->writingLines = true;
            lock.unlock();
            for (const LogLine& line : lines) writeLogLine(line);
            lock.lock();
            state->writingLines = false;
            continue;
        }
        std::vector<mDNSRecord> records = std::move(*state->pending);
        state->pending.reset();
        lock.unlock();
        {
            std::lock_guard<std::recursive_mutex> running(state->callbackMutex);
            if (state->callback) {
                // A copy: the callback may replace itself while it runs.
                mDNSRecordCallback callback = state->callback;
                callback(source, records);
            } else {
                // The callback went away meanwhile: keep the snapshot for the next one.
                std::lock_guard<std::mutex> again(state->mutex);
                // A snapshot posted while the lock was released is newer and must not be
                // overwritten.
                if (!state->pending) state->pending = std::move(records);
            }
        }
        lock.lock();
    }
}

}  // namespace mdns
}  // namespace Quarnel
