// A bound on how long a new media may wait for its first frames. The RTSP
// server prepares a media inside the request that needs it (DESCRIBE or
// SETUP), on the session's loop thread, and the preparation ends only when
// every stream has data: without frames, every peer and stop() would wait
// for GStreamer's own limit of 20 s. The watch ends such a wait early, when
// its time is up or when the server stops, by reporting an error on the
// media's pipeline: the request then fails (503) and the loop goes on.
//
// Threads: armed on the loop thread; the time-out runs on the system
// clock's thread; settle() and abort() may come from any thread.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <memory>

namespace Quarnel::rtsp {

class PrerollWatch {
public:
    // Watches the pipeline of `element` (any element inside it) and aborts
    // its preparation after `limit` unless settle() came first.
    static std::shared_ptr<PrerollWatch> arm(GstElement* element, GstClockTime limit);
    ~PrerollWatch();
    PrerollWatch(const PrerollWatch&) = delete;
    PrerollWatch& operator=(const PrerollWatch&) = delete;

    // The media is prepared or gone: nothing more to do.
    void settle();
    // Ends a preparation still in progress; `why` is the error's text.
    void abort(const char* why);

private:
    explicit PrerollWatch(GstElement* element);
    static gboolean onTimeout(GstClock* clock, GstClockTime time, GstClockID id, gpointer data);

    GstElement* element;             // a reference of ours
    GstClockID timer = nullptr;      // a reference of ours
    std::atomic<bool> settled{false};
};

}  // namespace Quarnel::rtsp
