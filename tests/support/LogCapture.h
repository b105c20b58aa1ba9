// Collects the lines the logger writes, for tests that check log output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The message part of a formatted line: "<time> <LEVEL> <tag>: <message> (<file>:<line>)".
inline std::string messageOf(const std::string& line, const std::string& tag) {
    const std::string marker = " " + tag + ": ";
    auto start = line.find(marker);
    if (start == std::string::npos) return std::string();
    start += marker.size();
    auto end = line.rfind(" (");
    if (end == std::string::npos || end < start) end = line.size();
    return line.substr(start, end - start);
}

class LineRecorder {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        changed.notify_all();
    }
    std::vector<std::string> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    // Messages of `tag` in order.
    std::vector<std::string> messages(const std::string& tag) const {
        std::vector<std::string> result;
        for (const auto& line : snapshot()) {
            std::string message = messageOf(line, tag);
            if (line.find(" " + tag + ": ") != std::string::npos) result.push_back(message);
        }
        return result;
    }
    bool hasMessage(const std::string& tag, const std::string& message) const {
        for (const auto& m : messages(tag))
            if (m == message) return true;
        return false;
    }
    // Waits until some line contains `text`; false after `timeout`.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            for (const auto& line : lines)
                if (line.find(text) != std::string::npos) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

}  // namespace testsupport
