// What both RTSP sessions share: GStreamer start-up (once per process, never
// undone), the check that the elements a pipeline needs are installed, and the
// session's private main loop on a thread of its own.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Quarnel::rtsp {

// gst_init on the first call; later calls return at once.
void ensureGstInit();

// The names of the element factories among `names` that are not installed;
// empty when all are there. A missing plugin would otherwise only show up
// later as a failing request.
std::vector<std::string> missingElements(const std::vector<std::string>& names);

// A GMainContext with a GMainLoop running on a thread of its own; the context
// is the thread-default one on that thread, so sources that GStreamer creates
// there (the RTSP clients' watches) attach to it.
class MainLoopThread {
public:
    MainLoopThread();
    ~MainLoopThread();  // quits the loop and joins the thread
    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

    GMainContext* context() const { return context_; }
    bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Runs `task` on the loop thread and waits for it (runs it directly when
    // called on the loop thread).
    void invoke(const std::function<void()>& task);
    // Queues `task` for the loop thread and returns; a task still queued when
    // the loop ends is dropped.
    void post(std::function<void()> task);

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace Quarnel::rtsp
