// The RTSP server session over gst-rtsp-server.
//
// Threads: the application calls start/stop/getUrl/push*/addObserver on its
// own threads; `apiMutex` serialises start and stop (never taken on the loop
// thread: a stop from inside an event is carried out by the loop after the
// event, and its thread joined by the next start, stop or the destruction).
// Everything of the server
// (the listening source, the clients' watches, the session-pool timer, the
// RTSP signals) runs on the private main loop of `loop`, and every observer
// event is delivered there, one at a time; events that GStreamer raises on
// its streaming threads (key-frame requests, receiver reports) are posted to
// it. `mediaMutex` guards the live media's sources and clock that the
// pushing threads share with the loop thread.
//
// The pure parts live beside it: the codec table and launch description
// (ServerCodecs), the viewer count (ViewerCount), the frames' timestamps
// (LiveClock) and the stall rule (StallWatch); this class wires them to
// GStreamer.
#pragma once

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Quarnel/Session.h"
#include "rtsp/BitrateRule.h"
#include "rtsp/GstSupport.h"
#include "rtsp/LiveClock.h"
#include "rtsp/PrerollWatch.h"
#include "rtsp/StallWatch.h"
#include "rtsp/ViewerCount.h"

namespace Quarnel::rtsp {

class RtspServerSession final : public IRtspServerSession {
public:
    RtspServerSession();
    ~RtspServerSession() override;

    // The deleter of the factory's shared reference: deletes at once, or,
    // when the last reference goes inside one of the session's own events,
    // on a thread of its own once the loop is free.
    static void destroy(RtspServerSession* session);

    int start(const RtspServerSessionConfiguration& configuration) override;
    int stop() override;
    int getUrl(std::string& url) override;
    int pushVideoFrame(const uint8_t* data, const int& size, uint64_t timestamp) override;
    int pushAudioFrame(const uint8_t* data, const int& size, uint64_t timestamp) override;
    int addObserver(IRtspServerSessionObserver* observer) override;

private:
    bool onOwnLoop() const;  // true inside one of this session's events
    // With apiMutex held: the served URL, or empty when the start failed,
    // with the line to log for it in `failure` (logged once apiMutex is free).
    std::string startLocked(const RtspServerSessionConfiguration& configuration, const std::string& bindAddress,
                            std::string& failure);
    // With apiMutex held: stops the loop and joins its thread; the URL that
    // was served, or empty.
    std::string retireLoop();
    // On the loop thread: refuses pushes at once, stops after the event.
    void stopAfterEvent();
    std::string servedUrl();
    // Sets `failure` to the line to log when it fails: the caller of start
    // holds apiMutex and waits meanwhile.
    int startOnLoop(const RtspServerSessionConfiguration& configuration, const std::string& bindAddress,
                    std::string& failure);
    void stopOnLoop();
    // With TLS: the auth that requires it and the media's transports and
    // permissions; sets `failure` when it fails.
    int secureOnLoop(const TlsIdentity& tls, std::string& failure);
    void notify(void (IRtspServerSessionObserver::*event)());
    int push(bool video, const uint8_t* data, int size, uint64_t timestamp);

    // Loop-thread handlers.
    void onClientConnected(GstRTSPClient* client);
    void onAnswerSent(GstRTSPClient* client);
    GstRTSPStatusCode admitViewer(GstRTSPContext* context);
    bool forTheStream(GstRTSPContext* context) const;
    bool framesFlowing() const;  // every enabled stream pushed within kFreshMicros
    void onMediaConfigure(GstRTSPMedia* media);
    void onMediaPrepared(GstRTSPMedia* media);
    void onMediaUnprepared(GstRTSPMedia* media);
    void onPlay(GstRTSPClient* client, GstRTSPContext* context);
    void onTeardown(GstRTSPContext* context);
    void onClientClosed(GstRTSPClient* client);
    void onSessionRemoved(GstRTSPSession* session);
    void report(const std::vector<ViewerEvent>& events);  // to the observer, in order
    void onReceiverReport(unsigned fractionLost);

    void emitKeyframeRequest();

    static gboolean cleanupSessions(gpointer self);
    static gboolean watchStalls(gpointer self);
    void checkStall(GstRTSPClient* client, gint64 now, std::vector<GstRTSPClient*>& stalled);
    // Over TLS: a peer whose certificate we no longer trust (its pairing was
    // revoked while it watched) joins `revoked`, to be closed.
    void checkTrust(GstRTSPClient* client, std::vector<GstRTSPClient*>& revoked);
    static GstPadProbeReturn keyUnitProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn feedbackCapsProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static void onSsrcActive(GObject* rtpSession, GObject* source, gpointer self);

    std::atomic<IRtspServerSessionObserver*> observer{nullptr};
    std::mutex apiMutex;   // serialises start and stop; guards the fields below up to `loop`
    RtspServerSessionConfiguration configuration;
    std::string url;       // guarded by mediaMutex; empty when not serving
    // Set and reset under apiMutex while the loop runs no event; read
    // without it on the loop thread.
    std::unique_ptr<MainLoopThread> loop;

    // Loop thread only.
    GstRTSPServer* server = nullptr;
    GstRTSPMediaFactory* factory = nullptr;
    GSource* serverSource = nullptr;
    GSource* cleanupSource = nullptr;
    GSource* stallSource = nullptr;
    StallWatch stalls;     // by client
    TlsIdentity identity;  // over TLS: ours, and whom we trust
    ViewerCount viewers;   // RTSP sessions by client
    int videoIndex = -1;
    int audioIndex = -1;
    BitrateRule bitrate;

    // Monotonic µs of the last push of each stream since start, 0 for none.
    std::atomic<gint64> lastVideoPush{0};
    std::atomic<gint64> lastAudioPush{0};
    std::atomic<bool> mediaReady{false};  // the live media is prepared

    std::mutex mediaMutex;  // guards the fields below
    GstRTSPMedia* media = nullptr;
    std::shared_ptr<PrerollWatch> preroll;  // the live media's
    GstAppSrc* videoSource = nullptr;
    GstAppSrc* audioSource = nullptr;
    LiveClock clock;
    const char* videoCodec = "H264";  // a name of the static codec table
    bool bigEndianAudio = true;
    int audioFrameBytes = 4;
    int audioSampleBytes = 2;
    int audioRate = 48000;
    GstClockTime videoDuration = GST_CLOCK_TIME_NONE;
};

}  // namespace Quarnel::rtsp
