#include "rtsp/PrerollWatch.h"

namespace Quarnel::rtsp {

PrerollWatch::PrerollWatch(GstElement* watched) : element(GST_ELEMENT(gst_object_ref(watched))) {}

std::shared_ptr<PrerollWatch> PrerollWatch::arm(GstElement* watched, GstClockTime limit) {
    std::shared_ptr<PrerollWatch> watch(new PrerollWatch(watched));
    GstClock* clock = gst_system_clock_obtain();
    watch->timer = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + limit);
    gst_object_unref(clock);
    // The pending time-out holds a weak reference: the watch ends with its
    // owner, and the time-out then finds nothing to do.
    gst_clock_id_wait_async(watch->timer, onTimeout, new std::weak_ptr<PrerollWatch>(watch),
                            [](gpointer data) { delete static_cast<std::weak_ptr<PrerollWatch>*>(data); });
    return watch;
}

PrerollWatch::~PrerollWatch() {
    gst_clock_id_unschedule(timer);
    gst_clock_id_unref(timer);
    gst_object_unref(element);
}

gboolean PrerollWatch::onTimeout(GstClock*, GstClockTime, GstClockID, gpointer data) {
    if (std::shared_ptr<PrerollWatch> watch = static_cast<std::weak_ptr<PrerollWatch>*>(data)->lock())
        watch->abort("no frames came for the stream in time");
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
