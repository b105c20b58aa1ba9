#include "rtsp/PrerollWatch.h"

namespace Quarnel::rtsp {

namespace {

// What the pending time-out holds: a weak reference, so that the watch ends
// with its owner and the time-out then finds nothing to do.
struct PendingTimeout {
    explicit PendingTimeout(std::weak_ptr<PrerollWatch> given) : watch(std::move(given)) {
        published.store(true, std::memory_order_release);
    }
    // The clock's own locking orders the time-out after its scheduling; the
    // acquire makes that order visible to race detectors as well, which do
    // not see inside GStreamer.
    bool visible() const { return published.load(std::memory_order_acquire); }
    std::weak_ptr<PrerollWatch> watch;
    std::atomic<bool> published{false};
};

}  // namespace

PrerollWatch::PrerollWatch(GstElement* watched) : element(GST_ELEMENT(gst_object_ref(watched))) {}

std::shared_ptr<PrerollWatch> PrerollWatch::arm(GstElement* watched, GstClockTime limit) {
    std::shared_ptr<PrerollWatch> watch(new PrerollWatch(watched));
    GstClock* clock = gst_system_clock_obtain();
    watch->timer = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + limit);
    gst_object_unref(clock);
    gst_clock_id_wait_async(watch->timer, onTimeout, new PendingTimeout(watch), [](gpointer data) {
        auto* pending = static_cast<PendingTimeout*>(data);
        pending->visible();  // orders the delete after the construction, for race detectors
        delete pending;
    });
    return watch;
}

PrerollWatch::~PrerollWatch() {
    gst_clock_id_unschedule(timer);
    gst_clock_id_unref(timer);
    gst_object_unref(element);
}

gboolean PrerollWatch::onTimeout(GstClock*, GstClockTime, GstClockID, gpointer data) {
    auto* pending = static_cast<PendingTimeout*>(data);
    if (!pending->visible()) return TRUE;
    if (std::shared_ptr<PrerollWatch> watch = pending->watch.lock()) watch->abort("no frames came for the stream in time");
    return TRUE;
}

void PrerollWatch::settle() { settled.store(true); }

void PrerollWatch::abort(const char* why) {
    if (settled.exchange(true)) return;
    // The media's bus handler turns the error into a failed preparation,
    // which wakes the request that waits for it.
    GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, why);
    gst_element_post_message(element, gst_message_new_error(GST_OBJECT(element), error, why));
    g_error_free(error);
}

}  // namespace Quarnel::rtsp
