// Receiving a stream with an RtspClient and keeping count of what arrives:
// descriptions, frames, key frames, bytes, audio chunks. Optionally writes the
// video access units (Annex-B) and the audio bytes to files. Counters are
// atomics; `changed` is called whenever something arrives, with only its own
// lock held, and stop() waits for a call in progress before dropping it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Oblinor/RtspClient.h"

namespace oblinor {

class Player final : public Oblinor::RtspClientObserver {
public:
    struct Counts {
        uint64_t videoFrames = 0;
        uint64_t keyFrames = 0;
        uint64_t videoBytes = 0;
        uint64_t audioFrames = 0;
        uint64_t audioBytes = 0;
    };

    explicit Player(std::shared_ptr<Oblinor::RtspClient> client);
    ~Player() override;

    bool openOutputs(const std::string& videoPath, const std::string& audioPath, std::string& error);
    void setChanged(std::function<void()> changed);
    // Prints the descriptions and connection events as lines (on by default).
    void setPrintEvents(bool print) { printEvents_ = print; }
    // Put in front of every event line in text mode (set before start).
    void setLabel(std::string label) { label_ = std::move(label); }
    bool start(const std::string& url, bool tcp, std::string& error);
    void stop();
    // Stops and lets go of the client. The result expires once the library
    // has destroyed the client; nothing calls this player after that (see
    // EngineSession::retire). The player cannot start again.
    std::weak_ptr<Oblinor::RtspClient> detach();

    Counts counts() const;
    bool connected() const { return connected_; }
    std::string error() const;
    std::string url() const { return url_; }
    // Seconds since start().
    double elapsed() const;
    nlohmann::json summary(double seconds) const;
    std::string summaryText(double seconds) const;
    // Player objects that exist in this process.
    static std::size_t liveCount();

    void onVideoStreamConfig(const Oblinor::RtspClient* client, const int& width, const int& height,
                             const int& frameRate, const std::string& codec) override;
    void onVideoFrame(const Oblinor::RtspClient* client, const uint8_t* data, const unsigned int& size,
                      const bool& frameFlag, uint64_t timestamp) override;
    void onAudioStreamConfig(const Oblinor::RtspClient* client, const int& sampleRate, const int& channel,
                             const int& depth, const std::string& codec) override;
    void onAudioFrame(const Oblinor::RtspClient* client, const uint8_t* data, const unsigned int& size,
                      uint64_t timestamp) override;
    void onConnectError(const Oblinor::RtspClient* client, const std::string& error) override;
    void onConnected(const Oblinor::RtspClient* client) override;

private:
    void changed();

    std::shared_ptr<Oblinor::RtspClient> client_;
    std::string url_;
    std::mutex changedMutex_;  // guards changed_ and is held while it runs
    std::function<void()> changed_;
    bool printEvents_ = true;
    std::string label_;
    bool started_ = false;
    std::chrono::steady_clock::time_point startTime_{};
    std::atomic<uint64_t> videoFrames_{0}, keyFrames_{0}, videoBytes_{0}, audioFrames_{0}, audioBytes_{0};
    std::atomic<bool> connected_{false};
    std::atomic<bool> firstFrameSeen_{false};
    mutable std::mutex mutex_;  // guards error_ and the output files
    std::string error_;
    std::FILE* videoOut_ = nullptr;
    std::FILE* audioOut_ = nullptr;
};

}  // namespace oblinor
