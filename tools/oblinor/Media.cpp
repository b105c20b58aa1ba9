/*
 * Loads or makes video and audio and plays them in a loop, in real time, through an RTSP server.
 * The sources are filled first, and videoConfiguration() and audioConfiguration() derive from them
 * what the server is told at start. Publisher::start() registers the observer, starts the server
 * and then the thread in which run() pushes frames; stop() ends the thread before the server.
 * mutex_ guards quit_ and firstFramesPushed_, which that thread shares with start() and stop(). A
 * viewer's key frame request reaches run() through keyframeWanted_ instead.
 */
#include "Media.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>

#include "Output.h"
#include "Process.h"

namespace oblinor {

// On success the stream holds at least one unit, which run() needs for its wrap-around.
// fallbackRate must be positive, since run() divides by the frame rate.
bool loadVideoFile(const std::string& path, double fallbackRate, VideoSource& source, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read video file " + path;
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!splitAccessUnits(bytes, source.stream, error)) {
        error = path + ": " + error;
        return false;
    }
    source.frameRate = source.stream.info.frameRate > 0 ? source.stream.info.frameRate : fallbackRate;
    auto slash = path.find_last_of('/');
    source.label = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
}

// Runs ffmpeg and splits its output in memory, so no file is written here.
bool makeTestPattern(VideoSource& source, std::string& error) {
    // Four seconds at 30 frames per second give 120 pictures to loop. Without B-frames the coded
    // order is also the display order, which suits run() with its steadily rising timestamps. A
    // key frame comes at least every 30 pictures, with its parameter sets repeated.
    const std::vector<std::string> argv = {
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
        "-i", "testsrc=size=640x480:rate=30", "-t", "4", "-c:v", "libx264", "-preset", "veryfast",
        "-profile:v", "baseline", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p",
        "-x264-params", "repeat-headers=1", "-f", "h264", "pipe:1"};
    ProcessResult result = runProcess(argv, 60, 64u << 20);
    if (!result.started) {
        error = "cannot run ffmpeg to make the test pattern (install ffmpeg, or give --video FILE)";
        return false;
    }
    if (result.timedOut || result.exitCode != 0) {
        std::string detail = result.errors;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        error = "ffmpeg failed to make the test pattern" + (detail.empty() ? "" : ": " + printable(detail));
        return false;
    }
    if (!splitAccessUnits(result.output, source.stream, error)) return false;
    // Matches the rate given to testsrc above, whatever timing the stream itself carries.
    source.frameRate = 30;
    source.label = "test pattern";
    return true;
}

// Takes the bytes as they are, with no header parsing or conversion. They go out as
// audioConfiguration() declares them: interleaved 16-bit big-endian samples at the source's rate
// and channel count.
bool loadAudioFile(const std::string& path, AudioSource& source, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read audio file " + path;
        return false;
    }
    source.samples.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    size_t frame = static_cast<size_t>(source.channels) * 2;
    // Drops a partial frame at the end: with two channels a frame is 4 bytes, so 10 bytes become
    // 8. Looping over a partial frame would shift the bytes of all later samples.
    source.samples.resize(source.samples.size() / frame * frame);
    if (source.samples.empty()) {
        error = "audio file " + path + " holds no samples";
        return false;
    }
    auto slash = path.find_last_of('/');
    source.label = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
}

// Leaves samples empty, which is how run() knows to call fillTone().
AudioSource makeTone() {
    AudioSource tone;
    tone.label = "440 Hz tone";
    return tone;
}

// The caller keeps sampleIndex between calls, so the wave continues from chunk to chunk without a
// jump.
void fillTone(std::vector<uint8_t>& chunk, int sampleRate, int channels, uint64_t& sampleIndex) {
    const double pi = 3.14159265358979323846;
    size_t frames = chunk.size() / (static_cast<size_t>(channels) * 2);
    for (size_t i = 0; i < frames; ++i, ++sampleIndex) {
        // 440 Hz makes whole cycles in one second, so wrapping the index each second leaves the
        // wave unbroken and keeps the sine's argument small.
        double phase = 2 * pi * 440.0 * static_cast<double>(sampleIndex % static_cast<uint64_t>(sampleRate)) / sampleRate;
        auto value = static_cast<int16_t>(std::lround(0.2 * 32767 * std::sin(phase)));
        for (int c = 0; c < channels; ++c) {
            size_t at = (i * static_cast<size_t>(channels) + static_cast<size_t>(c)) * 2;
            // High byte first, as audioConfiguration() promises with bigEndian.
            chunk[at] = static_cast<uint8_t>((static_cast<uint16_t>(value) >> 8) & 0xff);
            chunk[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xff);
        }
    }
}

Oblinor::VideoStreamConfiguration videoConfiguration(const VideoSource& source) {
    Oblinor::VideoStreamConfiguration config;
    config.width = source.stream.info.width;
    config.height = source.stream.info.height;
    config.frameRate = static_cast<int>(std::lround(source.frameRate));
    config.codec = Oblinor::Codec::H264;
    // Average bitrate of the loop, rounded to kbit/s.
    double bytes = 0;
    for (const auto& unit : source.stream.units) bytes += static_cast<double>(unit.data.size());
    if (!source.stream.units.empty() && source.frameRate > 0) {
        double seconds = static_cast<double>(source.stream.units.size()) / source.frameRate;
        // For example, 120 units at 30 per second last 4 s; if they hold 1,000,000 bytes, the
        // result is 2000 kbit/s.
        config.kBitrate = static_cast<int>(std::lround(bytes * 8 / seconds / 1000));
    }
    return config;
}

Oblinor::AudioStreamConfiguration audioConfiguration(const AudioSource& source) {
    Oblinor::AudioStreamConfiguration config;
    config.bigEndian = true;
    config.sampleRate = source.sampleRate;
    config.channel = source.channels;
    config.depth = 16;
    config.codec = Oblinor::Codec::L16;
    return config;
}

Publisher::Publisher(std::shared_ptr<Oblinor::RtspServer> server, std::shared_ptr<const VideoSource> video,
                     std::shared_ptr<const AudioSource> audio)
    : server_(std::move(server)), video_(std::move(video)), audio_(std::move(audio)) {}

Publisher::~Publisher() { stop(); }

Oblinor::RtspServerUrlInfo Publisher::info() const {
    Oblinor::RtspServerUrlInfo info;
    info.url = url_;
    info.videoEnable = video_ != nullptr;
    info.audioEnable = audio_ != nullptr;
    if (video_) info.videoConfig = videoConfiguration(*video_);
    if (audio_) info.audioConfig = audioConfiguration(*audio_);
    return info;
}

// Returns true at once when already running. After a failed start the observer is taken off again,
// and start() can be called anew.
bool Publisher::start(const std::string& name, int port, std::string& error) {
    if (running_) return true;
    server_->addObserver(this);
    Oblinor::AudioStreamConfiguration audio = audio_ ? audioConfiguration(*audio_) : Oblinor::AudioStreamConfiguration{};
    Oblinor::VideoStreamConfiguration video = video_ ? videoConfiguration(*video_) : Oblinor::VideoStreamConfiguration{};
    int result = server_->start(name, port, audio_ != nullptr, audio, video_ != nullptr, video);
    if (result != 0) {
        error = "the RTSP server did not start (result " + std::to_string(result) + ")";
        server_->addObserver(nullptr);
        return false;
    }
    url_.clear();
    server_->getUrl(url_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = false;
        firstFramesPushed_ = false;
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
    // The server turns viewers away until every stream has its first frames:
    // return once they are in, so that a viewer told of this stream right
    // away is served.
    std::unique_lock<std::mutex> lock(mutex_);
    // The result of the wait is ignored: after two seconds without first frames the stream still
    // counts as started.
    firstFramesIn_.wait_for(lock, std::chrono::seconds(2), [this] { return firstFramesPushed_; });
    return true;
}

// Must not run on the publishing thread, which it joins. A second call does nothing, so the
// destructor may follow an explicit stop().
void Publisher::stop() {
    if (!running_) return;
    {
        // Setting quit_ under the mutex keeps the change from falling between run()'s check and
        // its sleep, where the wake-up would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    // Join first, so that no frame is pushed to a server that has been stopped.
    if (thread_.joinable()) thread_.join();
    server_->stop();
    server_->addObserver(nullptr);
    running_ = false;
}

// Gives up this object's share of the server; the weak pointer expires once the last other owner
// lets go, and so can serve as the caller in EngineSession::retire(). start() must not be called
// afterwards, as server_ is null.
std::weak_ptr<Oblinor::RtspServer> Publisher::detach() {
    stop();
    std::weak_ptr<Oblinor::RtspServer> server = server_;
    server_.reset();
    return server;
}

// Each due time is count * step from a fixed start, so rounding and late wake-ups do not add up.
// At 25 frames per second, picture 3 is due at 120000 microseconds however late picture 2 went
// out.
void Publisher::run() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const uint64_t base = 1000;  // first timestamp in microseconds (0 would ask the server to stamp)
    const double videoStep = video_ ? 1e6 / video_->frameRate : 0;
    const double audioStep = 20000;  // 20 ms chunks
    uint64_t videoCount = 0, audioCount = 0, toneIndex = 0;
    size_t unitIndex = 0, audioOffset = 0;
    std::vector<uint8_t> chunk;
    // A fiftieth of a second: 48000 Hz with two channels gives 960 * 2 * 2 = 3840 bytes.
    if (audio_) chunk.resize(static_cast<size_t>(audio_->sampleRate / 50) * static_cast<size_t>(audio_->channels) * 2);

    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        // The huge value keeps a missing stream from ever being the next one due.
        double nextVideo = video_ ? static_cast<double>(videoCount) * videoStep : 1e300;
        double nextAudio = audio_ ? static_cast<double>(audioCount) * audioStep : 1e300;
        double next = std::min(nextVideo, nextAudio);
        auto due = start + std::chrono::microseconds(static_cast<int64_t>(next));
        if (wake_.wait_until(lock, due, [this] { return quit_; })) break;
        // Pushing without the lock lets stop() set quit_ and start() check its condition
        // meanwhile.
        lock.unlock();
        // Both branches can run in one pass when the times are equal, as they are at 0.
        if (video_ && nextVideo <= next) {
            const auto& units = video_->stream.units;
            // Skips forward to the next key unit, wrapping at the end: with 120 units and keys at
            // 0, 30, 60 and 90, position 95 moves to 0. If no other unit is a key, the search
            // comes back to where it began. The exchange merges requests made since the last
            // picture into one.
            if (keyframeWanted_.exchange(false) && !units[unitIndex].key) {
                size_t i = unitIndex;
                do i = (i + 1) % units.size();
                while (!units[i].key && i != unitIndex);
                unitIndex = i;
            }
            const AccessUnit& unit = units[unitIndex];
            // The timestamp comes from videoCount, not unitIndex, so it keeps rising when the loop
            // starts over.
            server_->pushVideoFrame(unit.data.data(), static_cast<int>(unit.data.size()),
                                    base + static_cast<uint64_t>(nextVideo));
            unitIndex = (unitIndex + 1) % units.size();
            ++videoCount;
            ++videoPushed_;
        }
        if (audio_ && nextAudio <= next) {
            if (audio_->samples.empty()) {
                fillTone(chunk, audio_->sampleRate, audio_->channels, toneIndex);
            } else {
                // A chunk may run past the end of the samples and go on from their start. Both
                // sizes are whole frames, so channels and bytes stay aligned.
                for (size_t i = 0; i < chunk.size(); ++i) {
                    chunk[i] = audio_->samples[audioOffset];
                    audioOffset = (audioOffset + 1) % audio_->samples.size();
                }
            }
            server_->pushAudioFrame(chunk.data(), static_cast<int>(chunk.size()),
                                    base + static_cast<uint64_t>(nextAudio));
            ++audioCount;
        }
        lock.lock();
        if (!firstFramesPushed_) {
            firstFramesPushed_ = true;  // both streams start at time 0
            firstFramesIn_.notify_all();
        }
        // Far behind (the machine stalled): skip ahead instead of bursting.
        double now = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // More than one second late, the count jumps to the present: at 40000 microseconds a
        // picture, with now at 5000000 and videoCount 50, it becomes 125. unitIndex stays, so no
        // picture is left out and only the timestamps leap. Smaller delays are made up by pushing
        // without a wait.
        if (video_ && now - static_cast<double>(videoCount) * videoStep > 1e6)
            videoCount = static_cast<uint64_t>(now / videoStep);
        if (audio_ && now - static_cast<double>(audioCount) * audioStep > 1e6)
            audioCount = static_cast<uint64_t>(now / audioStep);
    }
}

// hasValue tells a reported 0 from no value at all.
void Publisher::event(const std::string& what, int value, bool hasValue) {
    nlohmann::json object = {{"event", "rtsp_server"}, {"what", what}, {"url", url_}};
    std::string text = "stream " + what;
    if (hasValue) {
        object["bitrate"] = value;
        text += " " + std::to_string(value);
    }
    output().emit(text, object);
}

void Publisher::onStartVideoStream(const Oblinor::RtspServer*) { event("video started"); }
void Publisher::onStopVideoStream(const Oblinor::RtspServer*) { event("video stopped"); }
void Publisher::onStartAudioStream(const Oblinor::RtspServer*) { event("audio started"); }
void Publisher::onStopAudioStream(const Oblinor::RtspServer*) { event("audio stopped"); }
// Only raises the flag, because the position in the loop is local to run().
void Publisher::onVideoKeyframeRequest(const Oblinor::RtspServer*) {
    keyframeWanted_ = true;
    event("key frame requested");
}
// Reported only; the pictures are already encoded, so their bitrate does not follow.
void Publisher::onVideoBitrateChange(const Oblinor::RtspServer*, const int& bitrate) {
    event("bitrate change", bitrate, true);
}

}  // namespace oblinor
