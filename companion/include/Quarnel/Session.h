// RTSP sessions: a server that publishes pushed frames and a client that
// receives a stream. Each session runs its own streaming thread; observer
// events arrive on the streaming library's threads. Results are 0 for success
// and -1 for failure, the reason in the log. The observer is not owned and must
// outlive the session's running state (until stop() returns or the session is
// destroyed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Quarnel/Export.h"
#include "Quarnel/StreamConfiguration.h"

namespace Quarnel {

struct RtspServerSessionConfiguration {
    int port = 554;
    std::string networkInterfaceName;   // bind to this interface's address; every address when empty
    bool audioEnable = false;
    bool videoEnable = false;
    std::string sessionName;            // the path of the stream's URL
    AudioStreamConfiguration audioConfig;
    VideoStreamConfiguration videoConfig;
};

class QUARNEL_API IRtspServerSessionObserver {
public:
    virtual void onStartVideoStream() = 0;
    virtual void onStopVideoStream() = 0;
    virtual void onStartAudioStream() = 0;
    virtual void onStopAudioStream() = 0;
    virtual void onVideoKeyframeRequest() = 0;
    virtual void onVideoBitrateChange(const int& bitrate) = 0;
    virtual ~IRtspServerSessionObserver() = default;
};

class QUARNEL_API IRtspServerSession {
public:
    virtual int start(const RtspServerSessionConfiguration& configuration) = 0;
    virtual int stop() = 0;
    virtual int getUrl(std::string& url) = 0;
    virtual int pushVideoFrame(const uint8_t* data, const int& size, uint64_t timestamp) = 0;
    virtual int pushAudioFrame(const uint8_t* data, const int& size, uint64_t timestamp) = 0;
    virtual int addObserver(IRtspServerSessionObserver* observer) = 0;
    virtual ~IRtspServerSession() = default;
};

struct RtspClientSessionConfiguration {
    bool flag = false;                  // true: RTP over the RTSP TCP connection; false: UDP
    std::string url;
};

class QUARNEL_API IRtspClientSessionObserver {
public:
    virtual void onVideoStreamConfig(const VideoStreamConfiguration& configuration) = 0;
    // keyFrame is true for a key frame.
    virtual void onVideoFrame(const uint8_t* data, const unsigned int& size, const bool& keyFrame,
                              uint64_t timestamp) = 0;
    virtual void onAudioStreamConfig(const AudioStreamConfiguration& configuration) = 0;
    virtual void onAudioFrame(const uint8_t* data, const unsigned int& size, uint64_t timestamp) = 0;
    virtual void onConnectError(const std::string& error) = 0;
    virtual void onConnected() = 0;
    virtual ~IRtspClientSessionObserver() = default;
};

class QUARNEL_API IRtspClientSession {
public:
    virtual int start(const RtspClientSessionConfiguration& configuration) = 0;
    virtual int stop() = 0;
    virtual int getState() = 0;
    virtual int addObserver(IRtspClientSessionObserver* observer) = 0;
    virtual ~IRtspClientSession() = default;
};

class QUARNEL_API ISession {
public:
    static std::shared_ptr<IRtspServerSession> createRtspServerSession();
    static std::shared_ptr<IRtspClientSession> createRtspClientSession();
};

}  // namespace Quarnel
