// What the media tests share: the generated content split into access units,
// an engine on `lo`, recording observers for servers and clients, a pusher
// thread, and running third-party programs with a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FileContents.h"
#include "Oblinor/Oblinor.h"
#include "ProcessFigures.h"

namespace mediatest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The environment variable wins over the compile-time macro of the same name. Only an unset
// variable falls back; one set to nothing yields an empty path.
inline std::string contentDir() {
    const char* dir = std::getenv("MEDIA_CONTENT_DIR");
    return dir ? dir : MEDIA_CONTENT_DIR;
}

using testsupport::readFile;

// Splits an Annex B stream (H264/H265) or concatenated JPEG images (MJPEG)
// into access units.
inline std::vector<std::string> splitAccessUnits(const std::string& data, const std::string& codec) {
    // H264 and H265 take two passes: find the start codes, then cut before each NAL unit that
    // opens a new picture. The units joined together give back the whole input, including bytes
    // before the first start code. Input without a start code, or MJPEG input without an image
    // start, gives an empty vector.
    std::vector<std::string> units;
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    const size_t n = data.size();
    if (codec == "MJPEG") {
        size_t start = std::string::npos;
        for (size_t i = 0; i + 2 < n; ++i) {
            // FF D8 opens a JPEG image and the next FF begins its first segment. Inside compressed
            // image data FF is followed by 00 or a restart marker, so the pattern does not turn up
            // there.
            if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) {
                if (start != std::string::npos) units.push_back(data.substr(start, i - start));
                start = i;
            }
        }
        if (start != std::string::npos) units.push_back(data.substr(start));
        return units;
    }
    const bool h265 = codec == "H265";
    std::vector<size_t> nals;  // offsets of start codes (first zero)
    // The bound leaves room for one byte after a three-byte start code, so every recorded NAL unit
    // has a header byte to read.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // A zero in front makes it a four-byte start code, and the cut must keep that zero
            // with the NAL unit it introduces. With 00 00 00 01 at offsets 100 to 103 the match is
            // at 101 and 100 is stored.
            nals.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    size_t auStart = 0;
    bool previousWasSlice = false;
    for (size_t k = 0; k < nals.size(); ++k) {
        // The third byte tells the two forms apart: 1 means a three-byte code, 0 a four-byte one.
        // For the code stored at 100 above, byte 102 is 0, so the header is at 104.
        size_t header = nals[k] + (b[nals[k] + 2] == 1 ? 3 : 4);
        bool slice, startsPicture;
        if (h265) {
            // The H265 type is the six bits below the top bit of the first header byte: 0x26 gives
            // 19, an IDR slice.
            int type = (b[header] >> 1) & 0x3f;
            slice = type <= 31;
            // The H265 header is two bytes long, so the first-slice flag is the top bit of the
            // third byte. Types 32 to 35 (parameter sets and delimiter) and 39 (prefix SEI) come
            // ahead of a picture's slices.
            startsPicture = slice ? (b[header + 2] & 0x80) != 0 : (type >= 32 && type <= 35) || type == 39;
        } else {
            int type = b[header] & 0x1f;
            slice = type == 1 || type == 5;
            // An H264 slice header begins with the number of its first macroblock, Exp-Golomb
            // coded; zero is the single bit 1. A set top bit therefore means the slice starts a
            // picture, while further slices of that picture have it clear.
            startsPicture = slice ? (b[header + 1] & 0x80) != 0 : type == 6 || type == 7 || type == 8 || type == 9;
        }
        // Cutting only after a slice keeps parameter sets with the picture they precede: SPS, PPS,
        // IDR, P, P becomes three units, the first holding SPS, PPS and IDR.
        if (startsPicture && previousWasSlice) {
            units.push_back(data.substr(auStart, nals[k] - auStart));
            auStart = nals[k];
        }
        previousWasSlice = slice;
    }
    if (!nals.empty()) units.push_back(data.substr(auStart));
    return units;
}

// Looks at each NAL unit rather than just the first, because parameter sets or SEI may stand
// before the key slice.
inline bool isKeyUnit(const std::string& unit, const std::string& codec) {
    if (codec == "MJPEG") return true;
    const auto* b = reinterpret_cast<const unsigned char*>(unit.data());
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (codec == "H265") {
                int type = (b[i + 3] >> 1) & 0x3f;
                // Types 16 to 21 are the H265 random access pictures: BLA, IDR and CRA.
                if (type >= 16 && type <= 21) return true;
            } else if ((b[i + 3] & 0x1f) == 5) {
                return true;
            }
        }
    }
    return false;
}

// Waits until `predicate` holds or `timeout` passes; checks every 5 ms.
inline bool waitFor(const std::function<bool()>& predicate, milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!predicate()) {
        // The deadline is tested after the predicate, so a condition that already holds succeeds
        // even with a zero timeout, and one that comes true during the last sleep still counts.
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// Runs a shell command with a time limit; returns its exit status and output.
struct CommandResult {
    // Stays -1 if the pipe cannot be opened, and is -1 too if the shell did not exit normally.
    int status = -1;
    std::string output;
};
inline CommandResult runCommand(const std::string& command, int timeoutSeconds = 60) {
    CommandResult result;
    // At the limit the program gets SIGTERM, and SIGKILL 5 s later if it is still there; timeout
    // then reports 124 for the first case. Pass a single program with its arguments, as the limit
    // covers just the first command of a shell list.
    std::string full = "timeout -k 5 " + std::to_string(timeoutSeconds) + " " + command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    // Called after reading to end of file, so the child cannot be stuck on a full pipe while we
    // wait for it.
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// One RTSP DESCRIBE over a plain socket to 127.0.0.1; the whole answer, or
// empty on failure. Bounded by a 5 s receive time-out.
inline std::string describe(const std::string& url) {
    const auto hostStart = url.find("://") + 3;
    const auto colon = url.find(':', hostStart);
    const auto slash = url.find('/', hostStart);
    if (colon == std::string::npos || slash == std::string::npos) return std::string();
    const int port = std::stoi(url.substr(colon + 1, slash - colon - 1));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
        if (send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (int reads = 0; reads < 64; ++reads) {
                ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                answer.append(buffer, static_cast<size_t>(got));
                const auto headerEnd = answer.find("\r\n\r\n");
                const auto length = answer.find("Content-Length: ");
                // Complete once the body has arrived too: with the blank line at offset 120 and a
                // Content-Length of 300, that is at 120 + 4 + 300 = 424 bytes. Without a
                // Content-Length the headers are the whole answer.
                if (headerEnd != std::string::npos &&
                    (length == std::string::npos ||
                     answer.size() >= headerEnd + 4 + std::stoul(answer.substr(length + 16))))
                    break;
            }
        }
    }
    close(fd);
    return answer;
}

// An engine on `lo` only, with nothing advertised, browsed or served.
inline Oblinor::Engine* loopbackEngine() {
    // A static local, so the configuration is applied once per process, on the first call, and
    // later callers share the same engine.
    static Oblinor::Engine* engine = [] {
        Oblinor::EngineConfiguration configuration;
        configuration.networkInterfaceNames = {"lo"};
        configuration.enableBeingControlled = false;
        configuration.enableBeingSearched = false;
        configuration.enableSearch = false;
        // The process id keeps the names of test programs running at the same time apart.
        configuration.info.name = "media-test-" + std::to_string(getpid());
        Oblinor::Engine* e = Oblinor::Engine::instance();
        e->initialize(configuration);
        return e;
    }();
    return engine;
}

// Needed because ServerRecorder points to a Pusher, while the class itself comes further down.
class Pusher;

// Server observer that counts events and remembers the reporting server.
class ServerRecorder : public Oblinor::RtspServerObserver {
public:
    // Atomic so that a test can poll them while callbacks count on another thread.
    std::atomic<int> videoStarts{0}, videoStops{0}, audioStarts{0}, audioStops{0}, keyframeRequests{0},
        bitrateChanges{0};
    std::atomic<const Oblinor::RtspServer*> lastServer{nullptr};
    std::atomic<int> wrongServer{0};
    // Null turns the check off. It is a plain pointer, so set it before callbacks can arrive.
    const Oblinor::RtspServer* expected = nullptr;
    // Not owned: set it back to null before the Pusher is destroyed, or a late request would reach
    // a dead object.
    std::atomic<Pusher*> pusher{nullptr};  // told of key-frame requests

    void note(const Oblinor::RtspServer* server) {
        lastServer = server;
        if (expected != nullptr && server != expected) ++wrongServer;
    }
    // The server is noted before the counter rises, so a test that sees the new count also sees
    // lastServer set.
    void onStartVideoStream(const Oblinor::RtspServer* s) override { note(s), ++videoStarts; }
    void onStopVideoStream(const Oblinor::RtspServer* s) override { note(s), ++videoStops; }
    void onStartAudioStream(const Oblinor::RtspServer* s) override { note(s), ++audioStarts; }
    void onStopAudioStream(const Oblinor::RtspServer* s) override { note(s), ++audioStops; }
    void onVideoKeyframeRequest(const Oblinor::RtspServer* s) override {
        note(s), ++keyframeRequests;
        forwardKeyframeRequest();
    }
    inline void forwardKeyframeRequest();
    void onVideoBitrateChange(const Oblinor::RtspServer* s, const int&) override { note(s), ++bitrateChanges; }
};

// Client observer that keeps every frame and event.
class ClientRecorder : public Oblinor::RtspClientObserver {
public:
    // For audio, key is set to true throughout. For video, data is empty when keepVideo is false.
    struct Frame {
        std::string data;
        bool key;
        uint64_t timestamp;
        Clock::time_point arrival;
    };
    struct Event {
        std::string error;  // empty for onConnected
        std::thread::id thread;
        Clock::time_point when;
    };

    // Guards what the callbacks write. It is public so that a test can hold it while walking the
    // vectors; the locking getters below must not be called meanwhile, since the mutex is not
    // recursive.
    mutable std::mutex mutex;
    std::vector<Frame> video;
    std::vector<Frame> audio;
    // -1 means that no stream configuration has been reported yet.
    int width = -1, height = -1, frameRate = -1, sampleRate = -1, channels = -1, depth = -1;
    std::string videoCodec, audioCodec;
    std::vector<Event> events;
    int wrongClient = 0;
    const Oblinor::RtspClient* expected = nullptr;
    // False drops the payload but still records each frame's key flag and times, so a long run
    // stays small in memory.
    bool keepVideo = true;

    // Call with the mutex held, as wrongClient is a plain int.
    void note(const Oblinor::RtspClient* client) {
        if (expected != nullptr && client != expected) ++wrongClient;
    }
    void onVideoStreamConfig(const Oblinor::RtspClient* c, const int& w, const int& h, const int& rate,
                             const std::string& codec) override {
        std::lock_guard<std::mutex> lock(mutex);
        note(c);
        width = w, height = h, frameRate = rate, videoCodec = codec;
    }
    void onVideoFrame(const Oblinor::RtspClient* c, const uint8_t* data, const unsigned int& size, const bool& key,
                      uint64_t timestamp) override {
        // Taken before the lock, so that waiting for a test that holds the mutex does not show up
        // as a late arrival.
        auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        note(c);
        video.push_back({keepVideo ? std::string(reinterpret_cast<const char*>(data), size) : std::string(), key,
                         timestamp, now});
    }
    void onAudioStreamConfig(const Oblinor::RtspClient* c, const int& rate, const int& ch, const int& d,
                             const std::string& codec) override {
        std::lock_guard<std::mutex> lock(mutex);
        note(c);
        sampleRate = rate, channels = ch, depth = d, audioCodec = codec;
    }
    void onAudioFrame(const Oblinor::RtspClient* c, const uint8_t* data, const unsigned int& size,
                      uint64_t timestamp) override {
        std::lock_guard<std::mutex> lock(mutex);
        note(c);
        audio.push_back({std::string(reinterpret_cast<const char*>(data), size), true, timestamp, Clock::now()});
    }
    void onConnectError(const Oblinor::RtspClient* c, const std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex);
        note(c);
        // An empty error string marks onConnected, so an error without text gets a placeholder;
        // otherwise connected() would take it for a success.
        events.push_back({error.empty() ? std::string("(empty)") : error, std::this_thread::get_id(), Clock::now()});
    }
    void onConnected(const Oblinor::RtspClient* c) override {
        std::lock_guard<std::mutex> lock(mutex);
        note(c);
        events.push_back({std::string(), std::this_thread::get_id(), Clock::now()});
    }

    size_t videoCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return video.size();
    }
    size_t audioCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return audio.size();
    }
    // True once a connection was ever reported; a later error does not reset it.
    bool connected() const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& e : events)
            if (e.error.empty()) return true;
        return false;
    }
    std::string firstError() const {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& e : events)
            if (!e.error.empty()) return e.error;
        return std::string();
    }
};

// Pushes access units (and audio chunks) into a server at the stream's rate,
// round and round, from a thread of its own, until stopped.
class Pusher {
public:
    // stamped: frames carry exact timestamps in microseconds (start + n
    // periods); otherwise 0, and the server stamps them at the push.
    Pusher(Oblinor::RtspServer* server, std::vector<std::string> videoUnits, const std::string& codec, int frameRate,
           std::string audioBytes = std::string(), int audioChunkBytes = 0, bool stamped = false)
        : server(server), units(std::move(videoUnits)), audio(std::move(audioBytes)), chunk(audioChunkBytes),
          stamped(stamped) {
        // Whole microseconds: 30 frames a second give 33333. A rate of zero or less counts as 30.
        period = std::chrono::microseconds(1000000 / (frameRate > 0 ? frameRate : 30));
        for (size_t k = 0; k < units.size(); ++k)
            if (isKeyUnit(units[k], codec)) keys.push_back(k);
        // Started last, because run() reads the period and the key indices without a lock.
        thread = std::thread([this] { run(); });
        // A viewer that comes before the first frames is turned away (503):
        // return once the first ones are in, as an application that starts
        // its encoder before it announces the stream.
        waitFor([this] { return rounds.load() > 0; }, milliseconds(5000));
    }
    ~Pusher() { stop(); }
    // Joins the thread, so no push happens after it returns. It may be called again: the second
    // call finds nothing to join. The destructor relies on it, as destroying a joinable
    // std::thread ends the program.
    void stop() {
        running = false;
        if (thread.joinable()) thread.join();
    }
    // As an encoder would: the next frame pushed is a key frame (here: the
    // content skips ahead to its next key unit).
    void requestKeyframe() { keyframeWanted = true; }
    // The indices of the units pushed, in order.
    std::vector<size_t> pushedUnits() const {
        std::lock_guard<std::mutex> lock(mutex);
        return order;
    }
    // Needs no lock, since the units do not change after construction.
    const std::vector<std::string>& content() const { return units; }
    // Counts video push attempts, including those that failures counts as well.
    std::atomic<int> pushed{0};
    std::atomic<int> failures{0};
    std::atomic<int> rounds{0};  // frames (video and audio) pushed so far

private:
    void run() {
        auto next = Clock::now();
        const uint64_t origin = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(next.time_since_epoch()).count());
        uint64_t frame = 0;
        size_t i = 0, a = 0;
        while (running) {
            // Computed from the frame number, not the clock, so the spacing is exact: at 30 frames
            // a second the third frame carries origin + 66666.
            const uint64_t timestamp = stamped ? origin + frame * static_cast<uint64_t>(period.count()) : 0;
            ++frame;
            if (!units.empty()) {
                // The exchange reads and clears the request in one step, so one that comes in just
                // afterwards is kept for the next frame. Several requests before a frame merge
                // into one.
                if (keyframeWanted.exchange(false) && !keys.empty()) {
                    size_t k = 0;
                    while (k < keys.size() && keys[k] < i % units.size()) ++k;
                    // Moves forward to the next key unit, or stays if already on one. With 100
                    // units and keys 0 and 50, i = 230 becomes 250, while i = 270 has no key left
                    // in its round and becomes 300.
                    i = (i / units.size()) * units.size() + (k < keys.size() ? keys[k] : units.size() + keys[0]);
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Recorded before the push, so a frame that a client has received is already
                    // in the list.
                    order.push_back(i % units.size());
                }
                const std::string& unit = units[i++ % units.size()];
                if (server->pushVideoFrame(reinterpret_cast<const uint8_t*>(unit.data()),
                                           static_cast<int>(unit.size()), timestamp) != 0)
                    ++failures;
                ++pushed;
            }
            if (chunk > 0 && !audio.empty()) {
                // A tail shorter than a chunk is skipped: 1000 bytes in chunks of 320 are sent
                // from 0, 320 and 640, then from 0 again. The audio must hold at least one chunk.
                if (a + chunk > audio.size()) a = 0;
                if (server->pushAudioFrame(reinterpret_cast<const uint8_t*>(audio.data() + a), chunk, timestamp) != 0)
                    ++failures;
                a += chunk;
            }
            // Raised once per period after that period's pushes; the constructor waits for the
            // first.
            ++rounds;
            // Advancing the planned time instead of sleeping a full period from now keeps the rate
            // from drifting. After a stall the overdue frames go out without a sleep until the
            // schedule is met.
            next += period;
            std::this_thread::sleep_until(next);
        }
    }
    // Not owned; it must stay alive until stop() has returned.
    Oblinor::RtspServer* server;
    std::vector<std::string> units;
    std::vector<size_t> keys;
    mutable std::mutex mutex;
    std::vector<size_t> order;
    std::atomic<bool> keyframeWanted{false};
    std::string audio;
    int chunk;
    bool stamped;
    std::chrono::microseconds period{33333};
    std::atomic<bool> running{true};
    std::thread thread;
};

inline void ServerRecorder::forwardKeyframeRequest() {
    // Loaded once, so the null test and the call use the same pointer. The call just sets a flag;
    // the frame itself is pushed later from the Pusher's own thread, not from inside the server's
    // callback.
    if (Pusher* p = pusher.load()) p->requestKeyframe();
}

// Annex B with every start code made 4 bytes long: the form in which a
// depayloader hands NAL units back (RTP carries no start codes).
inline std::string normalizeStartCodes(const std::string& unit) {
    std::string out;
    // Each three-byte code grows by one byte, so up to 16 of them fit without reallocating.
    out.reserve(unit.size() + 16);
    const auto* b = reinterpret_cast<const unsigned char*>(unit.data());
    size_t i = 0;
    while (i < unit.size()) {
        // A four-byte code fails this test at its first zero and is taken whole by the next
        // branch; without that branch its first zero would be copied and the code would come out
        // five bytes long.
        if (i + 3 <= unit.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // The length is given because the literal starts with a zero byte and would otherwise
            // be appended as an empty string.
            out.append("\0\0\0\1", 4);
            i += 3;
        } else if (i + 4 <= unit.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
            out.append("\0\0\0\1", 4);
            i += 4;
        } else {
            out += static_cast<char>(b[i++]);
        }
    }
    return out;
}

// Covers the whole process, including the thread of each live Pusher, so compare it with an
// earlier count.
inline int threadCount() { return static_cast<int>(testsupport::procStatus(::getpid(), "Threads")); }

}  // namespace mediatest
