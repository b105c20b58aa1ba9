// The RTSP client session over rtspsrc.
//
// Threads: the application calls start/stop/getState/addObserver on its own
// threads. `apiMutex` guards the current run; it is never held while the
// session logs or reports, nor while it waits for a report or a thread that
// may log (a line's receiver, the application's onLog, may call start() or
// stop(), or wait for a thread that does). Each start makes a Run: the
// pipeline, its private main loop (`loop`, which watches the bus, reports
// onConnected and onConnectError and times the RTSP dialogue) and what the
// pipeline's callbacks use. Stream descriptions and frames are reported on
// the pipeline's streaming threads (one per stream). Every report goes through
// the Run's gate, so that stop() can close it: after stop() returns nothing is
// reported any more. stop() called from one of the session's own reports
// closes the gate, waits for the reports running on other threads and leaves
// the pipeline's teardown to a thread of its own (a thread cannot join itself);
// so does stop() called on another of the run's threads (its loop, or a
// stream's thread while it logs). A stop() that finds another stop() ending
// the run returns once that run reports nothing more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "Quarnel/Session.h"

namespace Quarnel::rtsp {

class RtspClientSession final : public IRtspClientSession {
public:
    RtspClientSession();
    ~RtspClientSession() override;

    int start(const RtspClientSessionConfiguration& configuration) override;
    int stop() override;
    int getState() override;
    int addObserver(IRtspClientSessionObserver* observer) override;

    // What the session and its runs share; a Run may outlive the session
    // while its teardown finishes.
    struct Shared {
        std::atomic<IRtspClientSessionObserver*> observer{nullptr};
        std::atomic<int> state{RTSP_CLIENT_IDLE};  // written under `mutex`
        std::mutex mutex;                          // guards the runs' gates
        std::condition_variable idle;              // a report ended
    };
    struct Run;
    struct Branch;

private:
    const std::shared_ptr<Shared> shared;
    std::mutex apiMutex;       // guards the two below; held only to read or swap them
    std::shared_ptr<Run> run;  // the current run, or null when stopped
    std::vector<std::shared_ptr<Run>> closing;  // runs that a stop() is ending
};

}  // namespace Quarnel::rtsp
