// What `serve` and `stream` publish: H.264 access units from a file or a
// generated test pattern, and L16 audio (48 kHz stereo, big-endian) from a raw
// file or a generated tone, pushed into an RtspServer at their own pace by one
// thread. A key-frame request from a viewer makes the video jump to the next
// key frame of the loop at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "H264.h"
#include "Oblinor/RtspServer.h"

namespace oblinor {

struct VideoSource {
    H264Stream stream;
    double frameRate = 30;
    std::string label;  // "test pattern" or the file name
};

struct AudioSource {
    std::vector<uint8_t> samples;  // S16BE interleaved; empty: a generated tone
    int sampleRate = 48000;
    int channels = 2;
    std::string label;
};

// Loads an Annex-B file; the frame rate comes from the stream's timing
// information, else `fallbackRate`.
bool loadVideoFile(const std::string& path, double fallbackRate, VideoSource& source, std::string& error);
// Encodes a moving 640x480 pattern (30 frames/s, a key frame each second) with ffmpeg.
bool makeTestPattern(VideoSource& source, std::string& error);
bool loadAudioFile(const std::string& path, AudioSource& source, std::string& error);
AudioSource makeTone();

// Fills one chunk of a 440 Hz tone, continuing from `sampleIndex`.
void fillTone(std::vector<uint8_t>& chunk, int sampleRate, int channels, uint64_t& sampleIndex);

// The media description as it is announced to viewers.
Oblinor::VideoStreamConfiguration videoConfiguration(const VideoSource& source);
Oblinor::AudioStreamConfiguration audioConfiguration(const AudioSource& source);

// Starts an RtspServer and feeds it. Observer events are printed as lines.
class Publisher final : public Oblinor::RtspServerObserver {
public:
    Publisher(std::shared_ptr<Oblinor::RtspServer> server, std::shared_ptr<const VideoSource> video,
              std::shared_ptr<const AudioSource> audio);
    ~Publisher() override;

    // Starts the server (session `name` on `port`) and the pushing thread;
    // returns once the first frames are pushed (at most 2 s).
    bool start(const std::string& name, int port, std::string& error);
    void stop();
    // Stops and lets go of the server. The result expires once the library
    // has destroyed the server; nothing calls this publisher after that (see
    // EngineSession::retire). The publisher cannot start again.
    std::weak_ptr<Oblinor::RtspServer> detach();
    std::string url() const { return url_; }
    bool running() const { return running_; }
    Oblinor::RtspServerUrlInfo info() const;
    uint64_t videoFramesPushed() const { return videoPushed_; }

    void onStartVideoStream(const Oblinor::RtspServer* server) override;
    void onStopVideoStream(const Oblinor::RtspServer* server) override;
    void onStartAudioStream(const Oblinor::RtspServer* server) override;
    void onStopAudioStream(const Oblinor::RtspServer* server) override;
    void onVideoKeyframeRequest(const Oblinor::RtspServer* server) override;
    void onVideoBitrateChange(const Oblinor::RtspServer* server, const int& bitrate) override;

private:
    void run();
    void event(const std::string& what, int value = 0, bool hasValue = false);

    std::shared_ptr<Oblinor::RtspServer> server_;
    std::shared_ptr<const VideoSource> video_;
    std::shared_ptr<const AudioSource> audio_;
    std::string url_;
    std::atomic<bool> running_{false};
    std::atomic<bool> keyframeWanted_{false};
    std::atomic<uint64_t> videoPushed_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::condition_variable firstFramesIn_;
    bool firstFramesPushed_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace oblinor
