// RTSP benchmarks on loopback with 1080p30 H.264, in paired rounds (every
// reader of a round reads the same server at the same time of the run):
//   1. push-to-receive latency of our client over TCP and UDP, next to
//      gst-launch-1.0 (GStreamer alone) and ffmpeg reading the same stream;
//   2. fan-out: 16 of our clients on one server at 8 Mbit/s: frames lost out
//      of every frame pushed while they were measured (a client that received
//      nothing lost them all), and the CPU of the server and of the clients;
//   3. client start to first frame.
// Each figure is the median of the rounds with its spread and p99. The server
// runs in a child process (this program with --serve), the external readers in
// theirs, our clients in this process, so that each party's CPU time is its
// own. Every pushed access unit carries an SEI message with a sequence number
// and the push time (CLOCK_MONOTONIC, shared by processes), which every reader
// finds in the bytes it receives; the server also reports each push on its
// standard output ("SEQ TIME_US").
//
// Run: media_bench <content dir> [latency|fanout|startup|all] [ROUNDS]
// (make_content.sh <dir> bench makes the files).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <map>

#include "MediaSupport.h"

// Measures how fast and how completely video frames reach their readers, with the measuring data
// carried inside the stream. A child process loops over the access units of a file, stamps and
// pushes them, and prints its URL followed by a line per push. In the parent, ServerRun holds that
// child and its push log, StampedClient and externalReader pass the received bytes through a
// StampScanner, and Stats turns the samples into figures. The round functions start a ServerRun
// first, then the readers, and stop their own clients before they evaluate a round's frames.
extern char** environ;

using namespace mediatest;

namespace {

// stampSei writes these bytes and StampScanner searches for them, so both must use the same array.
// None of them is zero, so they cannot form a start code inside the SEI message.
const unsigned char kUuid[16] = {0x4f, 0x62, 0x6c, 0x69, 0x6e, 0x6f, 0x72, 0x2d,
                                 0x62, 0x65, 0x6e, 0x63, 0x68, 0x2d, 0x31, 0x21};
// Eight digits of four bits hold a whole uint32_t and sixteen a whole uint64_t. With the 16 marker
// bytes the payload is 16 + 8 + 16 = 40 bytes, which fits the single size byte that stampSei
// writes; from 255 on, H.264 needs more than one.
constexpr int kSeqNibbles = 8;
constexpr int kTimeNibbles = 16;

// Cuts down to whole microseconds: 2 s and 345678 ns give 2000345. The server child and the
// readers must both take their times from here, as a latency is the plain difference of the two.
uint64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Nibbles stored as 0x10..0x1f: no zero byte, so no emulation prevention.
void putNibbles(std::string& out, uint64_t value, int count) {
    // The highest digit goes first, as getNibbles expects: 0x2a with count 2 becomes the bytes
    // 0x12, 0x1a.
    for (int i = count - 1; i >= 0; --i) out += static_cast<char>(0x10 | ((value >> (4 * i)) & 0xf));
}
// Undoes putNibbles by masking off the 0x10 of each byte. No length is checked, so the caller must
// make sure that count bytes are there.
uint64_t getNibbles(const unsigned char* in, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 4) | (in[i] & 0xf);
    return value;
}

std::string stampSei(uint32_t seq, uint64_t timeUs) {
    // Start code, NAL type 6 (SEI) and payload type 5 (unregistered user data). The length 6 is
    // passed because the literal begins with zero bytes, at which a plain C string would end.
    std::string sei("\0\0\0\1\x06\x05", 6);
    sei += static_cast<char>(16 + kSeqNibbles + kTimeNibbles);
    sei.append(reinterpret_cast<const char*>(kUuid), 16);
    putNibbles(sei, seq, kSeqNibbles);
    putNibbles(sei, timeUs, kTimeNibbles);
    // The stop bit and its padding, which must close the NAL unit.
    sei += '\x80';
    return sei;
}

// Puts the SEI before the first slice of the access unit.
std::string withSei(const std::string& unit, const std::string& sei) {
    const auto* b = reinterpret_cast<const unsigned char*>(unit.data());
    // The low five bits after a start code are the NAL type; 1 and 5 are slices of non-IDR and IDR
    // pictures. Parameter sets ahead of the first slice stay ahead of the SEI.
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            const int type = b[i + 3] & 0x1f;
            if (type == 1 || type == 5) {
                // A zero before the match belongs to a four-byte start code, so the cut moves back
                // by one to keep that code in one piece.
                const size_t at = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
                return unit.substr(0, at) + sei + unit.substr(at);
            }
            i += 2;
        }
    }
    // A unit without such a slice still gets its stamp, at the front.
    return sei + unit;
}

// Finds every stamp in a byte stream that arrives in pieces.
class StampScanner {
public:
    // Calls found(seq, pushTimeUs) for each stamp completed by `data`.
    template <typename Found>
    void feed(const char* data, size_t size, Found found) {
        // New bytes join what earlier calls left behind, so a stamp split between two reads can be
        // decoded when its rest arrives.
        buffer.append(data, size);
        const size_t stampSize = 16 + kSeqNibbles + kTimeNibbles;
        size_t pos = 0;
        while (true) {
            size_t at = buffer.find(reinterpret_cast<const char*>(kUuid), pos, 16);
            // Decoding needs all 40 bytes. A marker at offset 100 of a 120-byte buffer would end
            // at 140, so the buffer is cut to begin at the marker and a later call completes it.
            if (at == std::string::npos || at + stampSize > buffer.size()) {
                size_t keep = at != std::string::npos ? at : (buffer.size() > 64 ? buffer.size() - 64 : 0);
                buffer.erase(0, keep);
                return;
            }
            const auto* p = reinterpret_cast<const unsigned char*>(buffer.data() + at + 16);
            found(static_cast<uint32_t>(getNibbles(p, kSeqNibbles)), getNibbles(p + kSeqNibbles, kTimeNibbles));
            pos = at + stampSize;
        }
    }

private:
    std::string buffer;
};

// Samples in the order they were added. Despite the field's name the unit is up to the caller: CPU
// percentages, losses and ratios are kept here too.
struct Stats {
    std::vector<double> ms;
    // Nearest rank; -1 when empty.
    double percentile(double p) const {
        if (ms.empty()) return -1;
        // Sorts a copy, since dropWarmUp relies on ms staying in arrival order.
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        // Four samples at 0.5 give rank 2, the second smallest. Three samples at 0.99 give
        // ceil(2.97) = 3, so over a few rounds the p99 is simply the maximum.
        const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
        return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
    }
    // "median M (min A - max B, p99 P, n N)"
    std::string describe(const char* format = "%.2f") const {
        if (ms.empty()) return "no samples";
        auto number = [&](double value) {
            char text[64];
            std::snprintf(text, sizeof text, format, value);
            return std::string(text);
        };
        return "median " + number(percentile(0.5)) + " (min " + number(*std::min_element(ms.begin(), ms.end())) +
               " - max " + number(*std::max_element(ms.begin(), ms.end())) + ", p99 " + number(percentile(0.99)) +
               ", n " + std::to_string(ms.size()) + ")";
    }
    void add(const Stats& other) { ms.insert(ms.end(), other.ms.begin(), other.ms.end()); }
};

// ---- server child ------------------------------------------------------

class KeyRequests : public Oblinor::RtspServerObserver {
public:
    // Set by the server's callback and taken by the loop in serve with exchange(false), so several
    // requests between two frames cause one jump. Being atomic, it may be set from another thread.
    std::atomic<bool> wanted{false};
    void onStartVideoStream(const Oblinor::RtspServer*) override {}
    void onStopVideoStream(const Oblinor::RtspServer*) override {}
    void onStartAudioStream(const Oblinor::RtspServer*) override {}
    void onStopAudioStream(const Oblinor::RtspServer*) override {}
    void onVideoKeyframeRequest(const Oblinor::RtspServer*) override { wanted = true; }
    void onVideoBitrateChange(const Oblinor::RtspServer*, const int&) override {}
};

// Runs in the child and ends by itself after the given seconds. It returns 1 when the file yields
// no units or the server does not start; the parent then finds the output closed without a URL.
int serve(const std::string& file, int seconds) {
    const auto units = splitAccessUnits(readFile(file), "H264");
    if (units.empty()) return 1;
    std::vector<size_t> keys;
    for (size_t k = 0; k < units.size(); ++k)
        if (isKeyUnit(units[k], "H264")) keys.push_back(k);
    auto server = loopbackEngine()->createRtspServer();
    KeyRequests requests;
    server->addObserver(&requests);
    Oblinor::VideoStreamConfiguration video;  // 1920x1080 at 30, H264
    if (server->start("bench", 0, false, Oblinor::AudioStreamConfiguration(), true, video) != 0) return 1;
    std::string url;
    server->getUrl(url);
    // Keeps the text from the last colon on and puts the loopback host in front of it.
    url = "rtsp://127.0.0.1" + url.substr(url.rfind(':'));
    std::printf("%s\n", url.c_str());
    // Standard output is a pipe here and so fully buffered. Without the flush the parent would
    // wait in ServerRun's constructor for a line that is still in this process.
    std::fflush(stdout);
    auto next = Clock::now();
    const auto end = next + std::chrono::seconds(seconds);
    // Runs on across repeats of the file; the unit to push is i modulo the number of units. seq is
    // separate and grows by one per push, so a jump to a keyframe does not look like lost frames.
    size_t i = 0;
    for (uint32_t seq = 1; Clock::now() < end; ++seq) {
        if (requests.wanted.exchange(false)) {
            size_t k = 0;
            while (k < keys.size() && keys[k] < i % units.size()) ++k;
            // Moves forward to the next keyframe, in the next repeat if this one has none left.
            // With 60 units and keyframes at 0 and 30, i = 70 is position 10 of the second repeat
            // and becomes 60 + 30 = 90; i = 100 is position 40 and becomes 60 + 60 + 0 = 120.
            i = (i / units.size()) * units.size() + (k < keys.size() ? keys[k] : units.size() + keys[0]);
        }
        // Taken before the SEI is built, so the latency includes stamping and the push call.
        const uint64_t now = monotonicUs();
        const std::string unit = withSei(units[i++ % units.size()], stampSei(seq, now));
        server->pushVideoFrame(reinterpret_cast<const uint8_t*>(unit.data()), static_cast<int>(unit.size()), now);
        std::printf("%" PRIu32 " %" PRIu64 "\n", seq, now);
        std::fflush(stdout);
        // Advances a fixed schedule instead of sleeping for a fixed time, so the time spent on
        // pushing does not add up and lower the frame rate.
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
    server->stop();
    return 0;
}

// ---- parent side -------------------------------------------------------

double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // The process name in parentheses may itself contain spaces and parentheses, so fields are
    // counted from after the last one, where field 3 begins.
    std::istringstream fields(text.substr(close + 2));
    std::string value;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; fields >> value; ++field) {
        if (field == 14) utime = std::stoull(value);
        if (field == 15) {
            stime = std::stoull(value);
            break;
        }
    }
    // Both values are clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Covers all threads of this process but not its running children, so the server and the external
// readers stay out of the figure.
double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Owns a child process and the read end of its output; spawn fills in both.
struct Process {
    pid_t pid = -1;
    int out = -1;  // its standard output
    ~Process() { end(); }
    // Closes its output first (a reader blocked writing to it cannot see
    // SIGTERM), then ends it, by force after two seconds.
    void end() {
        if (out >= 0) {
            close(out);
            out = -1;
        }
        if (pid > 0) {
            kill(pid, SIGTERM);
            bool ended = false;
            // 100 tries of 20 ms make up the two seconds. waitpid also reaps the child, which
            // would otherwise remain as a zombie.
            for (int i = 0; i < 100 && !ended; ++i) {
                ended = waitpid(pid, nullptr, WNOHANG) == pid;
                if (!ended) std::this_thread::sleep_for(milliseconds(20));
            }
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            // Makes a further end() do nothing, as when externalReader ends the process and the
            // destructor follows, and keeps a reused pid from being signalled.
            pid = -1;
        }
    }
    double cpuSeconds() const { return cpuSecondsOf(pid); }
};

// Looks argv[0] up in PATH if it has no slash. On success the process owns the pid and the read
// end of the pipe; on failure both pipe ends are closed.
bool spawn(Process& process, const std::vector<std::string>& argv) {
    int pipes[2];
    // Close-on-exec keeps these descriptors out of later children too: a write end inherited
    // elsewhere would hold the pipe open and hide the end of the output. The duplicate on
    // descriptor 1 does not carry the flag.
    if (pipe2(pipes, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    // These point into argv's strings, which outlive the call; the list must end with a null
    // pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int failed = posix_spawnp(&process.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or read would not report the end of the output once
    // the child has exited.
    close(pipes[1]);
    if (failed != 0) {
        close(pipes[0]);
        process.pid = -1;
        return false;
    }
    process.out = pipes[0];
    return true;
}

// The server child and the log of its pushes, read by a thread of its own
// until the object is destroyed.
class ServerRun {
public:
    // Blocks until the child has printed its first line or closed its output. If that gives no
    // URL, url() stays empty and no thread is started, which is how latencyRounds and fanOutRounds
    // notice a failed start.
    ServerRun(const std::string& self, const std::string& file, int seconds) {
        if (!spawn(process_, {self, "--serve", file, std::to_string(seconds)})) return;
        // Read byte by byte, so that none of the push lines behind the URL is taken before
        // readPushes runs.
        std::string first;
        char c;
        while (read(process_.out, &c, 1) == 1 && c != '\n') first += c;
        if (first.rfind("rtsp://", 0) != 0) return;
        url_ = first;
        reader_ = std::thread([this] { readPushes(); });
    }
    // The thread is joined before the process ends, because it polls the descriptor that end()
    // closes. It notices stop_ within about 100 ms, the timeout of its poll.
    ~ServerRun() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        process_.end();
    }
    const std::string& url() const { return url_; }
    double cpuSeconds() const { return process_.cpuSeconds(); }
    // The sequence numbers pushed between the two times (CLOCK_MONOTONIC, us).
    std::vector<uint32_t> pushedBetween(uint64_t from, uint64_t to) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint32_t> seqs;
        for (const auto& push : pushes_)
            if (push.second >= from && push.second <= to) seqs.push_back(push.first);
        return seqs;
    }

private:
    // Also keeps the pipe drained: if it filled up, the child would block while printing and stop
    // pushing frames.
    void readPushes() {
        std::string pending;
        char buffer[4096];
        while (!stop_) {
            pollfd ready{process_.out, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            const ssize_t got = read(process_.out, buffer, sizeof buffer);
            if (got <= 0) return;
            pending.append(buffer, static_cast<size_t>(got));
            size_t line;
            // A read may end in the middle of a line, and the rest waits in pending: "12 50"
            // followed by "00" and a newline is recorded as push 12 at time 5000.
            while ((line = pending.find('\n')) != std::string::npos) {
                uint32_t seq = 0;
                uint64_t when = 0;
                if (std::sscanf(pending.c_str(), "%" SCNu32 " %" SCNu64, &seq, &when) == 2) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    pushes_.emplace_back(seq, when);
                }
                pending.erase(0, line + 1);
            }
        }
    }

    Process process_;
    std::string url_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards pushes_
    std::vector<std::pair<uint32_t, uint64_t>> pushes_;
    std::thread reader_;
};

// Our client: latencies of every stamped frame.
class StampedClient : public ClientRecorder {
public:
    Stats latency;
    // The sequence numbers received, which fanOutRounds checks against the server's push log.
    std::map<uint32_t, bool> seen;
    // Keeps its default value until a frame arrives, stamped or not; startupRounds tests for that
    // value.
    Clock::time_point firstFrame{};
    void onVideoFrame(const Oblinor::RtspClient*, const uint8_t* data, const unsigned int& size, const bool&,
                      uint64_t) override {
        // Taken before the lock, so that waiting for it does not count as latency.
        const uint64_t now = monotonicUs();
        std::lock_guard<std::mutex> lock(mutex);
        if (firstFrame == Clock::time_point{}) firstFrame = Clock::now();
        scanner.feed(reinterpret_cast<const char*>(data), size, [&](uint32_t seq, uint64_t pushed) {
            latency.ms.push_back(double(now - pushed) / 1000.0);
            seen[seq] = true;
        });
    }

private:
    StampScanner scanner;
};

// At 30 frames per second this is about the first second. A run of 30 samples or fewer is kept
// whole, while 31 samples leave one.
void dropWarmUp(Stats& stats) {
    if (stats.ms.size() > 30) stats.ms.erase(stats.ms.begin(), stats.ms.begin() + 30);
}

// The observer is a local object, so the client is stopped before it goes out of scope. A client
// that received nothing yields empty Stats, whose percentiles are -1.
Stats ourClient(const std::string& url, bool tcp, int seconds) {
    auto client = loopbackEngine()->createRtspClient();
    StampedClient frames;
    client->addObserver(&frames);
    client->start(url, tcp);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    client->stop();
    std::lock_guard<std::mutex> lock(frames.mutex);
    Stats stats = frames.latency;
    dropWarmUp(stats);
    return stats;
}

// A third-party reader writing the H.264 stream to its standard output.
Stats externalReader(const std::vector<std::string>& argv, int seconds) {
    Process reader;
    Stats stats;
    if (!spawn(reader, argv)) return stats;
    StampScanner scanner;
    // The time runs from the spawn, so the reader's own start-up uses up part of it.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    char buffer[1 << 16];
    while (Clock::now() < end) {
        pollfd poll_fd{reader.out, POLLIN, 0};
        // The timeout lets the loop check the deadline even while the reader writes nothing.
        if (poll(&poll_fd, 1, 200) <= 0) continue;
        const ssize_t got = read(reader.out, buffer, sizeof buffer);
        if (got <= 0) break;
        const uint64_t now = monotonicUs();
        scanner.feed(buffer, static_cast<size_t>(got),
                     [&](uint32_t, uint64_t pushed) { stats.ms.push_back(double(now - pushed) / 1000.0); });
    }
    reader.end();
    dropWarmUp(stats);
    return stats;
}

struct Reader {
    const char* name;
    Stats roundMedians;  // one per round
    Stats all;           // every frame of every round
    // Both medians come from the same round, so a busy machine weighs on both sides. 8 ms against
    // 10 ms gives 0.8; below 1 our client is faster.
    std::vector<double> ratios;  // ours / this reader, per round
};

void latencyRounds(const std::string& self, const std::string& file, int rounds, int seconds) {
    std::printf("Push-to-receive latency, 1080p30 (~150 KB access units), %d paired rounds of %d s per reader:\n",
                rounds, seconds);
    for (bool tcp : {true, false}) {
        const char* transport = tcp ? "tcp" : "udp";
        // The order matters: got uses the same indices, and entries 1 and 2 are picked out below
        // for the two ratios.
        Reader readers[] = {{"our client", {}, {}, {}}, {"gst-launch-1.0", {}, {}, {}}, {"ffmpeg", {}, {}, {}}};
        Stats serverCpu;
        for (int round = 0; round < rounds; ++round) {
            // The readers take turns, so the server has to last for three reading periods and the
            // time to start and end them: with 6 s each, 3 * 6 + 15 = 33 s.
            ServerRun server(self, file, 3 * seconds + 15);
            if (server.url().empty()) {
                std::printf("  server did not start\n");
                return;
            }
            const std::string& url = server.url();
            const double cpuStart = server.cpuSeconds();
            const auto wallStart = Clock::now();
            Stats got[3];
            got[0] = ourClient(url, tcp, seconds);
            got[1] = externalReader({"gst-launch-1.0", "-q", "rtspsrc", "location=" + url,
                                     std::string("protocols=") + transport, "latency=100", "!", "rtph264depay", "!",
                                     "video/x-h264,stream-format=byte-stream,alignment=au", "!", "fdsink", "fd=1",
                                     "sync=false"},
                                    seconds);
            got[2] = externalReader({"ffmpeg", "-nostdin", "-v", "error", "-fflags", "nobuffer", "-flags", "low_delay",
                                     "-rtsp_transport", transport, "-i", url, "-c", "copy", "-flush_packets", "1",
                                     "-f", "h264", "-"},
                                    seconds);
            const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
            // Percent of one core: 0.9 CPU seconds in 18 s are 5.
            serverCpu.ms.push_back(100.0 * (server.cpuSeconds() - cpuStart) / wall);
            for (int r = 0; r < 3; ++r) {
                readers[r].roundMedians.ms.push_back(got[r].percentile(0.5));
                readers[r].all.add(got[r]);
                if (got[r].percentile(0.5) > 0)
                    readers[r].ratios.push_back(got[0].percentile(0.5) / got[r].percentile(0.5));
            }
        }
        for (const auto& reader : readers)
            std::printf("  %-14s %s  round medians ms %s; every frame p99 %.2f ms (%zu frames)\n", reader.name,
                        transport, reader.roundMedians.describe().c_str(), reader.all.percentile(0.99),
                        reader.all.ms.size());
        std::printf("  server CPU %s %% of a core (one server, three readers in turn)\n",
                    serverCpu.describe("%.1f").c_str());
        Stats toGst, toFfmpeg;
        toGst.ms = readers[1].ratios;
        toFfmpeg.ms = readers[2].ratios;
        // The goal: as fast as GStreamer alone reading the same stream.
        const bool met = !toGst.ms.empty() && toGst.percentile(0.5) <= 1.1;
        std::printf("goal  latency %s, ours / gst-launch-1.0       ratio %s  target <= 1.1  %s\n", transport,
                    toGst.describe().c_str(), met ? "MET" : "NOT MET");
        std::printf("      latency %s, ours / ffmpeg (reference)   ratio %s\n", transport, toFfmpeg.describe().c_str());
    }
}

void fanOutRounds(const std::string& self, const std::string& file, int rounds, int seconds) {
    std::printf("Fan-out: 16 of our clients on one server, 8 Mbit/s 1080p30, %d rounds of %d s:\n", rounds, seconds);
    for (bool tcp : {true, false}) {
        Stats lossPercent, worstReaderLoss, latency, serverCpu, clientCpu, roundLatency;
        // Adds up over all rounds of a transport, so a client that is silent in two rounds counts
        // twice.
        size_t silentReaders = 0;
        for (int round = 0; round < rounds; ++round) {
            ServerRun server(self, file, seconds + 15);
            if (server.url().empty()) {
                std::printf("  server did not start\n");
                return;
            }
            std::vector<std::shared_ptr<Oblinor::RtspClient>> clients;
            // The clients hold raw pointers to these observers. Separate allocations keep the
            // addresses fixed while the vector grows.
            std::vector<std::unique_ptr<StampedClient>> frames;
            for (int i = 0; i < 16; ++i) {
                frames.push_back(std::make_unique<StampedClient>());
                clients.push_back(loopbackEngine()->createRtspClient());
                clients.back()->addObserver(frames.back().get());
                clients.back()->start(server.url(), tcp);
            }
            // Time for the clients to connect before the loss and CPU measurement begins.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double cpuStart = server.cpuSeconds();
            const double ownStart = ownCpuSeconds();
            const uint64_t windowStart = monotonicUs();
            const auto wallStart = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double cpu = server.cpuSeconds() - cpuStart;
            const double own = ownCpuSeconds() - ownStart;
            const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
            // Frames pushed in the window, but for the last half second still on its way.
            const uint64_t windowEnd = monotonicUs() - 500000;
            std::this_thread::sleep_for(milliseconds(500));
            for (auto& c : clients) c->stop();
            const std::vector<uint32_t> expected = server.pushedBetween(windowStart, windowEnd);
            size_t lost = 0, worst = 0;
            Stats thisRound;
            for (auto& f : frames) {
                std::lock_guard<std::mutex> lock(f->mutex);
                size_t missing = 0;
                for (uint32_t seq : expected)
                    if (f->seen.find(seq) == f->seen.end()) ++missing;
                if (missing == expected.size()) ++silentReaders;
                lost += missing;
                worst = std::max(worst, missing);
                // Takes in all frames since the client started, those of the two seconds before
                // the window included.
                thisRound.add(f->latency);
            }
            // With 165 frames and 16 readers the total is 2640, so 33 missing frames are 1.25
            // percent. If no push was logged, the loss is set to 100, so an idle server cannot
            // pass as lossless.
            const double total = double(expected.size()) * double(frames.size());
            lossPercent.ms.push_back(total > 0 ? 100.0 * double(lost) / total : 100.0);
            worstReaderLoss.ms.push_back(expected.empty() ? 100.0 : 100.0 * double(worst) / double(expected.size()));
            roundLatency.ms.push_back(thisRound.percentile(0.5));
            latency.add(thisRound);
            serverCpu.ms.push_back(100.0 * cpu / wall);
            clientCpu.ms.push_back(100.0 * own / wall);
        }
        const char* transport = tcp ? "tcp" : "udp";
        std::printf("  %s frames lost, %% of those pushed x 16 readers   %s\n", transport,
                    lossPercent.describe().c_str());
        std::printf("  %s worst reader's loss %%                         %s; readers that received nothing: %zu\n",
                    transport, worstReaderLoss.describe().c_str(), silentReaders);
        std::printf("  %s latency round medians ms                      %s; every frame p99 %.2f ms\n", transport,
                    roundLatency.describe().c_str(), latency.percentile(0.99));
        std::printf("  %s CPU %% of a core: server %s; 16 clients %s\n", transport, serverCpu.describe("%.1f").c_str(),
                    clientCpu.describe("%.1f").c_str());
        // Looks at the largest loss of the rounds, so a single missing frame in one round misses
        // the goal.
        const bool lossless = !lossPercent.ms.empty() && *std::max_element(lossPercent.ms.begin(), lossPercent.ms.end()) == 0;
        std::printf("goal  fan-out %s frames lost %%                      %s  target 0 in every round  %s\n",
                    transport, lossPercent.describe().c_str(), lossless ? "MET" : "NOT MET");
    }
}

void startupRounds(const std::string& self, const std::string& file, int starts) {
    std::printf("Client start to first frame (our client, %d starts each):\n", starts);
    for (bool tcp : {true, false}) {
        // One server takes all starts of a transport, so launching it is not part of the startup
        // times.
        ServerRun server(self, file, starts + 30);
        Stats startup;
        for (int i = 0; i < starts; ++i) {
            auto client = loopbackEngine()->createRtspClient();
            StampedClient frames;
            client->addObserver(&frames);
            // Taken before start, so setting up the connection counts as well.
            const auto started = Clock::now();
            client->start(server.url(), tcp);
            waitFor([&] {
                std::lock_guard<std::mutex> lock(frames.mutex);
                return frames.firstFrame != Clock::time_point{};
            },
                    milliseconds(5000));
            {
                std::lock_guard<std::mutex> lock(frames.mutex);
                // A client without a frame after the wait adds no sample; the printed count then
                // falls below the number of starts.
                if (frames.firstFrame != Clock::time_point{})
                    startup.ms.push_back(std::chrono::duration<double, std::milli>(frames.firstFrame - started).count());
            }
            client->stop();
            std::this_thread::sleep_for(milliseconds(200));
        }
        std::printf("  %s: ms %s, %zu of %d started\n", tcp ? "tcp" : "udp", startup.describe("%.1f").c_str(),
                    startup.ms.size(), starts);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The child's entry point, as called by ServerRun: a file and a number of seconds.
    if (argc >= 4 && std::string(argv[1]) == "--serve") return serve(argv[2], std::stoi(argv[3]));
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <content dir> [latency|fanout|startup|all] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string big = dir + "/test1080.264";
    const std::string fanoutFile = dir + "/test1080_8M.264";
    std::string self(4096, '\0');
    // readlink adds no terminator, so the string is cut to the length returned; a failure (-1)
    // leaves it empty. The resolved path lets ServerRun start this same program whatever the
    // working directory is.
    self.resize(static_cast<size_t>(std::max<ssize_t>(0, readlink("/proc/self/exe", &self[0], 4095))));
    {
        const auto units = splitAccessUnits(readFile(big), "H264");
        size_t bytes = 0;
        for (const auto& u : units) bytes += u.size();
        std::printf("1080p30 H.264: %zu access units, %.0f KB each on average\n", units.size(),
                    units.empty() ? 0.0 : double(bytes) / double(units.size()) / 1024.0);
    }
    const std::string only = argc >= 3 && std::string(argv[2]) != "all" ? argv[2] : "";
    // Text that is not a number reads as 0 and is raised to one round.
    const int rounds = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 3;
    const int seconds = 6;
    if (only.empty() || only == "latency") latencyRounds(self, big, rounds, seconds);
    if (only.empty() || only == "fanout") fanOutRounds(self, fanoutFile, rounds, seconds);
    if (only.empty() || only == "startup") startupRounds(self, big, 10 * rounds);
    return 0;
}
