// GStreamer start-up, element checks and the sessions' main-loop thread.
#include "rtsp/GstSupport.h"

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Quarnel::rtsp {

void ensureGstInit() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::vector<std::string> missingElements(const std::vector<std::string>& names) {
    std::vector<std::string> missing;
    for (const auto& name : names) {
        GstElementFactory* factory = gst_element_factory_find(name.c_str());
        if (factory == nullptr) {
            missing.push_back(name);
        } else {
            gst_object_unref(factory);
        }
    }
    return missing;
}

MainLoopThread::MainLoopThread()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::mutex mutex;
    std::condition_variable ready;
    bool running = false;
    thread_ = std::thread([&] {
        g_main_context_push_thread_default(context_);
        // Signal readiness from inside the loop, so that the loop owns the
        // context before any caller queues work for it.
        GSource* idle = g_idle_source_new();
        struct Ready {
            std::mutex* mutex;
            std::condition_variable* ready;
            bool* running;
        } state{&mutex, &ready, &running};
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                auto* s = static_cast<Ready*>(data);
                std::lock_guard<std::mutex> lock(*s->mutex);
                *s->running = true;
                s->ready->notify_all();
                return G_SOURCE_REMOVE;
            },
            &state, nullptr);
        g_source_attach(idle, context_);
        g_source_unref(idle);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [&] { return running; });
}

MainLoopThread::~MainLoopThread() {
    post([this] { g_main_loop_quit(loop_); });
    if (thread_.joinable()) thread_.join();
    // Unreferencing the context destroys the sources still attached without
    // running them.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

namespace {

struct PostedTask {
    explicit PostedTask(std::function<void()> given) : task(std::move(given)) {
        published.store(true, std::memory_order_release);
    }
    std::function<void()> task;
    std::atomic<bool> published{false};
};

gboolean runPosted(gpointer data) {
    auto* posted = static_cast<PostedTask*>(data);
    // GLib's own locking already orders the task after its post; the
    // acquire makes that order visible to race detectors as well, which do
    // not see inside GLib.
    if (posted->published.load(std::memory_order_acquire)) posted->task();
    return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<PostedTask*>(data); }

}  // namespace

void MainLoopThread::post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runPosted, new PostedTask(std::move(task)), deletePosted);
    g_source_attach(source, context_);
    g_source_unref(source);
}

void MainLoopThread::invoke(const std::function<void()>& task) {
    if (onLoopThread()) {
        task();
        return;
    }
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    post([&] {
        task();
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished; });
}

}  // namespace Quarnel::rtsp
