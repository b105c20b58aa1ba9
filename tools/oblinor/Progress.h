// A progress line on a terminal while a blocking transfer runs: bytes so far,
// percentage when the total is known, rate and elapsed time, redrawn five
// times a second on standard error. Silent when standard error is not a
// terminal or the output is --json.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace oblinor {

class Progress {
public:
    // `bytes` is sampled on the progress thread; `total` <= 0 when unknown.
    Progress(std::string label, std::function<long long()> bytes, long long total);
    ~Progress();  // stops and clears the line
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    static std::string line(const std::string& label, long long bytes, long long total, double seconds);

private:
    std::string label_;
    std::function<long long()> bytes_;
    long long total_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool shown_ = false;
    std::thread thread_;
};

}  // namespace oblinor
