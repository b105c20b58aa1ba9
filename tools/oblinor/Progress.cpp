/*
 * Redraws a status line from a background thread while the owner of the object is busy with a
 * transfer. The thread sleeps on a condition variable between samples; the destructor sets the
 * shared flag, wakes it and joins it. The byte callback must therefore stay valid until the
 * destructor returns.
 */
#include "Progress.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "Output.h"

namespace oblinor {

std::string Progress::line(const std::string& label, long long bytes, long long total, double seconds) {
    std::string out = label + " ";
    if (total > 0) {
        int width = 24;
        // The cap keeps `width - filled` from going negative when more bytes arrive than
        // announced. For 500 of 1000, 12 of the 24 cells are filled.
        double fraction = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total));
        int filled = static_cast<int>(fraction * width);
        out += "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), ' ') + "] ";
        char percent[16];
        std::snprintf(percent, sizeof percent, "%3.0f%% ", fraction * 100);
        out += percent;
        out += humanBytes(static_cast<double>(bytes)) + "/" + humanBytes(static_cast<double>(total));
    } else {
        out += humanBytes(static_cast<double>(bytes));
    }
    double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    char tail[64];
    // Minutes are not split into hours: 3725 seconds show as 62:05.
    int whole = static_cast<int>(seconds);
    std::snprintf(tail, sizeof tail, "  %s/s  %02d:%02d", humanBytes(rate).c_str(), whole / 60, whole % 60);
    return out + tail;
}

Progress::Progress(std::string label, std::function<long long()> bytes, long long total)
    : label_(std::move(label)), bytes_(std::move(bytes)), total_(total) {
    if (output().json() || !isatty(STDERR_FILENO)) return;
    thread_ = std::thread([this] {
        auto start = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait returns false after 200 ms without a stop, so a transfer that ends sooner draws
        // nothing.
        while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; })) {
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            long long now = bytes_();
            // A negative count would make the bar's fill length negative, and its cast to size_t
            // enormous.
            if (now < 0) now = 0;
            output().status(line(label_, now, total_, seconds), false);
            shown_ = true;
        }
        if (shown_) output().status("", false);
    });
}

Progress::~Progress() {
    if (!thread_.joinable()) return;
    {
        // Setting the flag under the lock keeps the thread from missing the wake-up between its
        // check and its sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Leave the terminal on a clean line.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

}  // namespace oblinor
