/*
 * Counts what an RtspClient delivers, optionally copies the payload to files, and tells its owner
 * when something has changed. The owner opens the outputs, sets the callback and calls start();
 * from then on the client calls the on... methods, which update files and counters first and call
 * changed() last. The owner then reads counts(), error() or a summary. Two locks are kept apart:
 * mutex_ covers the files and the error text, changedMutex_ covers the callback. stop() ends the
 * flow, and detach() also gives up the client.
 */
#include "Player.h"

#include <cinttypes>

#include "Output.h"

namespace oblinor {

namespace {
// Counts the Player objects in existence: raised in the constructor and lowered as the
// destructor's last step, after the files are closed.
std::atomic<std::size_t> g_livePlayers{0};
}  // namespace

Player::Player(std::shared_ptr<Oblinor::RtspClient> client) : client_(std::move(client)) { ++g_livePlayers; }

Player::~Player() {
    // Stopping comes first so that the client lets go of this observer before the files close.
    // After detach() this returns at once and does not touch the empty client_.
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (videoOut_) std::fclose(videoOut_);
        if (audioOut_) std::fclose(audioOut_);
        videoOut_ = audioOut_ = nullptr;
    }
    --g_livePlayers;
}

// Call this before start(): frames that arrive while no file is open are counted but not written.
// An empty path means no file, and an existing file is truncated. If the second open fails, the
// first file stays open until the destructor closes it.
bool Player::openOutputs(const std::string& videoPath, const std::string& audioPath, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!videoPath.empty() && !(videoOut_ = std::fopen(videoPath.c_str(), "wb"))) {
        error = "cannot write " + videoPath;
        return false;
    }
    if (!audioPath.empty() && !(audioOut_ = std::fopen(audioPath.c_str(), "wb"))) {
        error = "cannot write " + audioPath;
        return false;
    }
    return true;
}

bool Player::start(const std::string& url, bool tcp, std::string& error) {
    // The address and start time are set before the client starts, because the callbacks read
    // both.
    url_ = url;
    startTime_ = std::chrono::steady_clock::now();
    // Registered before start(), so that events raised during the start are not missed.
    client_->addObserver(this);
    int result = client_->start(url, tcp);
    if (result != 0) {
        // started_ is still false here and stop() would do nothing, so the observer has to be
        // withdrawn on the spot.
        client_->addObserver(nullptr);
        error = "the RTSP client did not start (result " + std::to_string(result) + ")";
        return false;
    }
    started_ = true;
    return true;
}

void Player::stop() {
    if (!started_) return;
    // Cleared first, which makes a second stop(), from detach() or the destructor, return at once.
    started_ = false;
    client_->stop();
    client_->addObserver(nullptr);
    // Done before mutex_ is taken, so the two locks are not nested here.
    setChanged(nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    if (videoOut_) std::fflush(videoOut_);
    if (audioOut_) std::fflush(audioOut_);
}

std::weak_ptr<Oblinor::RtspClient> Player::detach() {
    stop();
    // The weak pointer must be taken while client_ still holds the client. It expires once the
    // last remaining owner lets go. start() must not be called after this, since client_ is empty.
    std::weak_ptr<Oblinor::RtspClient> client = client_;
    client_.reset();
    return client;
}

std::size_t Player::liveCount() { return g_livePlayers; }

double Player::elapsed() const {
    // A default time point means start() was never called; without this test the result would be
    // the age of the clock.
    if (startTime_ == std::chrono::steady_clock::time_point{}) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime_).count();
}

// Reads the counters one after another without mutex_, so a copy taken while a frame is being
// handled can include the frame but not yet its bytes.
Player::Counts Player::counts() const {
    Counts c;
    c.videoFrames = videoFrames_;
    c.keyFrames = keyFrames_;
    c.videoBytes = videoBytes_;
    c.audioFrames = audioFrames_;
    c.audioBytes = audioBytes_;
    return c;
}

std::string Player::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

nlohmann::json Player::summary(double seconds) const {
    Counts c = counts();
    double bits = static_cast<double>(c.videoBytes + c.audioBytes) * 8;
    return {{"url", url_},
            {"seconds", seconds},
            {"video_frames", c.videoFrames},
            {"key_frames", c.keyFrames},
            {"video_bytes", c.videoBytes},
            {"audio_frames", c.audioFrames},
            {"audio_bytes", c.audioBytes},
            {"kbit_per_s", seconds > 0 ? bits / seconds / 1000 : 0}};
}

std::string Player::summaryText(double seconds) const {
    Counts c = counts();
    // Bytes times 8, divided by seconds and by 1000: 250000 bytes in 2 s are 1000 kbit/s. A
    // duration of 0 gives a rate of 0 instead of a division by zero.
    double bits = static_cast<double>(c.videoBytes + c.audioBytes) * 8;
    char text[256];
    std::snprintf(text, sizeof text,
                  "%" PRIu64 " video frames (%" PRIu64 " key), %s video, %" PRIu64 " audio chunks, %s audio, %.0f kbit/s, %.1f s",
                  c.videoFrames, c.keyFrames, humanBytes(static_cast<double>(c.videoBytes)).c_str(), c.audioFrames,
                  humanBytes(static_cast<double>(c.audioBytes)).c_str(), seconds > 0 ? bits / seconds / 1000 : 0.0,
                  seconds);
    return text;
}

// Waits for a callback in progress, because changed() holds the same lock during the call. Once
// setChanged(nullptr) returns, the old callback is neither running nor called again, and what it
// refers to may go away. The callback itself must not call setChanged(), which would deadlock.
void Player::setChanged(std::function<void()> changed) {
    std::lock_guard<std::mutex> lock(changedMutex_);
    changed_ = std::move(changed);
}

// The on... methods call this with mutex_ released, so a callback may call error() without
// blocking itself.
void Player::changed() {
    std::lock_guard<std::mutex> lock(changedMutex_);
    if (changed_) changed_();
}

void Player::onVideoStreamConfig(const Oblinor::RtspClient*, const int& width, const int& height,
                                 const int& frameRate, const std::string& codec) {
    // The codec name comes from the other side: it is escaped for the terminal, while the JSON
    // form carries it as received.
    if (printEvents_)
        output().emit(label_ + "video " + printable(codec) + " " + std::to_string(width) + "x" + std::to_string(height) + " " +
                          std::to_string(frameRate) + " fps",
                      {{"event", "video_config"},
                       {"url", url_},
                       {"width", width},
                       {"height", height},
                       {"frame_rate", frameRate},
                       {"codec", codec}});
    changed();
}

void Player::onVideoFrame(const Oblinor::RtspClient*, const uint8_t* data, const unsigned int& size,
                          const bool& frameFlag, uint64_t) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Written back to back with no length or time stamp in between. The lock keeps stop() from
        // flushing in the middle of a write.
        if (videoOut_) std::fwrite(data, 1, size, videoOut_);
    }
    // exchange() returns the old value, so exactly one call sees false. It stands before
    // printEvents_ so that the flag is set even when events are not printed.
    if (!firstFrameSeen_.exchange(true) && printEvents_) {
        double ms = elapsed() * 1000;
        char text[64];
        std::snprintf(text, sizeof text, "first video frame after %.0f ms", ms);
        output().emit(label_ + text, {{"event", "first_frame"}, {"url", url_}, {"ms", ms}, {"key", frameFlag}});
    }
    // The counters must be raised before changed(), or a woken owner would test the old count and
    // could sleep on after the last frame it wanted.
    ++videoFrames_;
    if (frameFlag) ++keyFrames_;
    videoBytes_ += size;
    changed();
}

void Player::onAudioStreamConfig(const Oblinor::RtspClient*, const int& sampleRate, const int& channel,
                                 const int& depth, const std::string& codec) {
    if (printEvents_)
        output().emit(label_ + "audio " + printable(codec) + " " + std::to_string(sampleRate) + " Hz " +
                          std::to_string(channel) + " ch " + std::to_string(depth) + " bit",
                      {{"event", "audio_config"},
                       {"url", url_},
                       {"sample_rate", sampleRate},
                       {"channel", channel},
                       {"depth", depth},
                       {"codec", codec}});
    changed();
}

void Player::onAudioFrame(const Oblinor::RtspClient*, const uint8_t* data, const unsigned int& size, uint64_t) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (audioOut_) std::fwrite(data, 1, size, audioOut_);
    }
    ++audioFrames_;
    audioBytes_ += size;
    changed();
}

void Player::onConnectError(const Oblinor::RtspClient*, const std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Never left empty, because callers take a non-empty error() as the sign of a failed
        // connection.
        error_ = error.empty() ? "connection failed" : error;
    }
    if (printEvents_)
        output().emit(label_ + "connect error: " + printable(error), {{"event", "connect_error"}, {"url", url_}, {"error", error}});
    changed();
}

void Player::onConnected(const Oblinor::RtspClient*) {
    connected_ = true;
    if (printEvents_) output().emit(label_ + "connected to " + printable(url_), {{"event", "connected"}, {"url", url_}});
    changed();
}

}  // namespace oblinor
