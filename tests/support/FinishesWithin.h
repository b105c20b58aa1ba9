// Bounds a call that used to deadlock: a deadlocked thread can be neither
// joined nor undone, so the test process then ends at once with a failure
// instead of hanging until CTest's time-out.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace testsupport {

inline void expectFinishesWithin(std::chrono::seconds limit, const char* what, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    if (finished.wait_for(limit) == std::future_status::ready) return;
    std::fprintf(stderr, "FAILED: %s did not finish within %d s (deadlock)\n", what, static_cast<int>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace testsupport
