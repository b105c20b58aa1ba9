// The RTSP client session over rtspsrc.
//
// Threads: the application calls start/stop/getState/addObserver on its own
// threads; `apiMutex` serialises start and stop. The pipeline's bus is watched
// on the session's private main loop (`loop`), which reports onConnected and
// onConnectError; stream descriptions and frames are reported on the
// pipeline's streaming threads (one per stream). After stop() returns nothing
// is reported any more.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "Quarnel/Session.h"
#include "rtsp/GstSupport.h"

namespace Quarnel::rtsp {

class RtspClientSession final : public IRtspClientSession {
public:
    RtspClientSession() = default;
    ~RtspClientSession() override;

    int start(const RtspClientSessionConfiguration& configuration) override;
    int stop() override;
    int getState() override;
    int addObserver(IRtspClientSessionObserver* observer) override;

private:
    struct Branch;

    int startOnLoop(const RtspClientSessionConfiguration& configuration);
    void onPadAdded(GstPad* pad);
    bool onBusMessage(GstMessage* message);
    void fail(const std::string& text);
    static GstFlowReturn onSample(GstAppSink* sink, gpointer branch);

    std::atomic<IRtspClientSessionObserver*> observer{nullptr};
    std::atomic<int> state{RTSP_CLIENT_IDLE};
    std::atomic<bool> stopping{false};
    std::mutex apiMutex;  // serialises start and stop; guards the fields below
    std::string url;
    std::string base;  // url without credentials or trailing slash
    std::unique_ptr<MainLoopThread> loop;
    GstElement* pipeline = nullptr;
    bool playRequested = false;  // loop thread only: PLAY was sent in this run
};

}  // namespace Quarnel::rtsp
