/*
 * Turns asynchronous signals into state that ordinary threads can wait on. The constructor's
 * thread collects them with sigwait, stores the number under the mutex and wakes waitUntil, whose
 * callers read the same field. A later SIGINT or SIGTERM replaces the stored number. The
 * destructor sends SIGUSR1, which ends the thread without being recorded, and then joins it.
 */
#include "Signals.h"

#include <csignal>
#include <pthread.h>

namespace oblinor {

namespace {
sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);  // our own wake-up at the end
    return set;
}
}  // namespace

StopSignals::StopSignals() {
    sigset_t set = watchedSignals();
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] {
        sigset_t wait = watchedSignals();
        while (true) {
            int number = 0;
            if (sigwait(&wait, &number) != 0) continue;
            if (number == SIGUSR1) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                signal_ = number;
            }
            changed_.notify_all();
        }
    });
}

StopSignals::~StopSignals() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
}

bool StopSignals::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signal_ != 0;
}

int StopSignals::signal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return signal_;
}

// Taking the mutex for a moment keeps the wake-up from falling between a waiter's check and its
// sleep. Change whatever done() reads before calling this.
void StopSignals::notify() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

bool StopSignals::waitUntil(const std::function<bool()>& done,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        // Runs with mutex_ held, so done() must not call stopped(), signal() or notify(). It is
        // tested before the signal, so a condition already met wins.
        if (done && done()) return true;
        if (signal_ != 0) return false;
        if (deadline) {
            if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout) return done && done();
        } else {
            changed_.wait(lock);
        }
    }
}

}  // namespace oblinor
