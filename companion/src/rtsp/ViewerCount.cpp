// Viewer bookkeeping of the RTSP server.
#include "rtsp/ViewerCount.h"

#include <iterator>

namespace Quarnel::rtsp {

// The flags in the viewer's entry make a repeated PLAY harmless: only a stream the session did not
// have yet raises a count. The first viewer with both streams yields StartVideo, StartAudio,
// VideoKeyframeRequest; a second one yields only the key-frame request.
std::vector<ViewerEvent> ViewerCount::play(const void* session, const void* connection, bool withVideo,
                                           bool withAudio) {
    std::vector<ViewerEvent> events;
    Viewer& viewer = viewers[session];
    viewer.connection = connection;
    bool newVideo = false;
    if (withVideo && !viewer.video) {
        viewer.video = true;
        newVideo = true;
        // The old value is tested, so only the step from 0 to 1 starts the stream.
        if (video++ == 0) events.push_back(ViewerEvent::StartVideo);
    }
    if (withAudio && !viewer.audio) {
        viewer.audio = true;
        if (audio++ == 0) events.push_back(ViewerEvent::StartAudio);
    }
    // A new viewer can decode nothing before a key frame, and what was pushed
    // between its DESCRIBE and PLAY did not reach it.
    if (newVideo) events.push_back(ViewerEvent::VideoKeyframeRequest);
    return events;
}

std::vector<ViewerEvent> ViewerCount::end(const void* session) {
    std::vector<ViewerEvent> events;
    auto it = viewers.find(session);
    if (it != viewers.end()) forget(it, events);
    return events;
}

std::vector<ViewerEvent> ViewerCount::closed(const void* connection) {
    std::vector<ViewerEvent> events;
    for (auto it = viewers.begin(); it != viewers.end();) {
        // The successor is taken first, because forget erases the entry and with it the iterator.
        auto next = std::next(it);
        if (it->second.connection == connection) forget(it, events);
        it = next;
    }
    return events;
}

std::vector<ViewerEvent> ViewerCount::clear() {
    std::vector<ViewerEvent> events;
    for (auto it = viewers.begin(); it != viewers.end();) forget(it++, events);
    return events;
}

void ViewerCount::forget(std::map<const void*, Viewer>::iterator entry, std::vector<ViewerEvent>& events) {
    // The count drops only if this viewer had the stream, thanks to the short circuit. With two
    // video viewers the first to go leaves 1 and no event; the second leaves 0 and StopVideo.
    const bool stopVideo = entry->second.video && --video == 0;
    const bool stopAudio = entry->second.audio && --audio == 0;
    // The entry is erased only after both flags have been read from it.
    viewers.erase(entry);
    if (stopVideo) events.push_back(ViewerEvent::StopVideo);
    if (stopAudio) events.push_back(ViewerEvent::StopAudio);
}

}  // namespace Quarnel::rtsp
