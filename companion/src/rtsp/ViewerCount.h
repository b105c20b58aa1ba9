// Who watches which stream of the server, from the RTSP events: PLAY (with
// the streams its transports carry), TEARDOWN or the end of an RTSP session,
// and a closed connection (every session it played). A viewer is an RTSP
// session; each event tells what the application must hear, in order: the
// first viewer of a stream starts it, the last one gone stops it, and a
// viewer new to the video needs a key frame. Repeated or unknown events
// change nothing, so a count never goes below zero.
//
// Threads: one thread (the server's loop thread) at a time.
#pragma once

#include <map>
#include <vector>

namespace Quarnel::rtsp {

enum class ViewerEvent { StartVideo, StartAudio, VideoKeyframeRequest, StopVideo, StopAudio };

class ViewerCount {
public:
    // `session` played from `connection` with transports for these streams.
    std::vector<ViewerEvent> play(const void* session, const void* connection, bool video, bool audio);
    // `session` is torn down or gone.
    std::vector<ViewerEvent> end(const void* session);
    // `connection` is closed: so are the sessions it played.
    std::vector<ViewerEvent> closed(const void* connection);
    // The server stops: every viewer is gone.
    std::vector<ViewerEvent> clear();

    int videoViewers() const { return video; }
    int audioViewers() const { return audio; }

private:
    struct Viewer {
        const void* connection = nullptr;
        bool video = false;
        bool audio = false;
    };
    void forget(std::map<const void*, Viewer>::iterator entry, std::vector<ViewerEvent>& events);

    std::map<const void*, Viewer> viewers;  // by session
    int video = 0;
    int audio = 0;
};

}  // namespace Quarnel::rtsp
