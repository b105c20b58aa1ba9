// Publishing live audio and video over RTSP.
//
// start() serves rtsp://<address>:<port>/<sessionName> with the enabled streams;
// push*Frame hands over one encoded video access unit or one audio chunk and is
// done with the bytes when it returns (timestamp in microseconds, or 0 to let the
// server stamp the frame). Results are 0 for success and -1 for failure, the
// reason in the log.
//
// A viewer that asks for the stream (DESCRIBE, or SETUP without one) before
// frames came is answered "503 Service Unavailable" at once and may ask again:
// the stream can be described only from its frames. "Before frames came"
// means: some enabled stream had no push in the last 3 s and no viewer is
// being served yet. The application then gets onVideoKeyframeRequest (push a
// key frame now). A viewer let in whose stream still has no data 4 s later
// gets 503 as well; meanwhile the server answers no other peer, so keep
// pushing while it serves. stop() returns promptly in every state.
//
// RtspServerObserver callbacks arrive on the streaming library's threads; the
// first argument is the server that reports. The observer is not owned: see
// "Observer lifetime".
//
// A callback may call stop() or drop the last reference to its own server
// (cleaning up in onStopVideoStream is fine): the call returns at once,
// pushes and getUrl fail from then on, a released server reports nothing
// more, and its viewers are disconnected and the port freed as soon as the
// callback returns. start() from inside a callback returns -1.
//
// Observer lifetime. When addObserver() returns, the previous observer is no
// longer called: no call to it is running on another thread and none comes
// later, so it may be destroyed at once (addObserver(nullptr) lets one go).
// Called from another thread, stop() and the server's destruction (its last
// reference dropped) return once the callback in progress has returned, and
// nothing comes afterwards (after stop(), until the next start()): the
// observer may then be destroyed. Called from inside a callback, none of the
// three waits for that callback. After addObserver() or the destruction its
// observer gets nothing more and may be destroyed once that callback no
// longer uses it; after stop() the teardown still reports (onStop*Stream,
// once the callback has returned).
//
// The server writes its log lines (and so EngineObserver::onLog, with logOut
// set) holding no lock of its own; an onLog may call this server. Called from
// another thread, stop(), start() and addObserver() wait for the callback
// (stop() and start() also for the log line) that the streaming thread is
// delivering at that moment: do not call them while holding a lock that your
// callbacks or onLog take.
#pragma once

#include <cstdint>
#include <string>

#include "Oblinor/Export.h"
#include "Oblinor/Records.h"

namespace Oblinor {

class RtspServer;

class OBLINOR_API RtspServerObserver {
public:
    virtual void onStartVideoStream(const RtspServer* server) = 0;
    virtual void onStopVideoStream(const RtspServer* server) = 0;
    virtual void onStartAudioStream(const RtspServer* server) = 0;
    virtual void onStopAudioStream(const RtspServer* server) = 0;
    virtual void onVideoKeyframeRequest(const RtspServer* server) = 0;
    virtual void onVideoBitrateChange(const RtspServer* server, const int& bitrate) = 0;
    virtual ~RtspServerObserver() = default;
};

class OBLINOR_API RtspServer {
public:
    virtual int start(const std::string& sessionName, const int& port, const bool& audioEnable,
                      const AudioStreamConfiguration& audioConfig, const bool& videoEnable,
                      const VideoStreamConfiguration& videoConfig) = 0;
    virtual int stop() = 0;
    virtual int getUrl(std::string& url) = 0;
    virtual int pushVideoFrame(const uint8_t* data, const int& size, uint64_t timestamp) = 0;
    virtual int pushAudioFrame(const uint8_t* data, const int& size, uint64_t timestamp) = 0;
    // Replaces the observer (null allowed); returns 0 once the previous one
    // may be destroyed (see "Observer lifetime").
    virtual int addObserver(RtspServerObserver* observer) = 0;
    virtual ~RtspServer() = default;
};

}  // namespace Oblinor
