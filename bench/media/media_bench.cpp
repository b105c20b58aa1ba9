// RTSP benchmarks on loopback with 1080p30 H.264:
//   1. push-to-receive latency (median, p99) of our client over TCP and UDP,
//      next to gst-launch-1.0 and ffmpeg reading the same stream;
//   2. fan-out: 16 of our clients on one server at 8 Mbit/s, frames lost and
//      the server's CPU;
//   3. client start to first frame.
// The server runs in a child process (this program with --serve), so that its
// CPU time is its own. Every pushed access unit carries an SEI message with a
// sequence number and the push time (CLOCK_MONOTONIC, shared by processes),
// which every reader finds in the bytes it receives.
//
// Run: media_bench <content dir> (make_content.sh <dir> bench makes the files).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>

#include "MediaSupport.h"

extern char** environ;

using namespace mediatest;

namespace {

const unsigned char kUuid[16] = {0x4f, 0x62, 0x6c, 0x69, 0x6e, 0x6f, 0x72, 0x2d,
                                 0x62, 0x65, 0x6e, 0x63, 0x68, 0x2d, 0x31, 0x21};
constexpr int kSeqNibbles = 8;
constexpr int kTimeNibbles = 16;

uint64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Nibbles stored as 0x10..0x1f: no zero byte, so no emulation prevention.
void putNibbles(std::string& out, uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) out += static_cast<char>(0x10 | ((value >> (4 * i)) & 0xf));
}
uint64_t getNibbles(const unsigned char* in, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 4) | (in[i] & 0xf);
    return value;
}

std::string stampSei(uint32_t seq, uint64_t timeUs) {
    std::string sei("\0\0\0\1\x06\x05", 6);
    sei += static_cast<char>(16 + kSeqNibbles + kTimeNibbles);
    sei.append(reinterpret_cast<const char*>(kUuid), 16);
    putNibbles(sei, seq, kSeqNibbles);
    putNibbles(sei, timeUs, kTimeNibbles);
    sei += '\x80';
    return sei;
}

// Puts the SEI before the first slice of the access unit.
std::string withSei(const std::string& unit, const std::string& sei) {
    const auto* b = reinterpret_cast<const unsigned char*>(unit.data());
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            const int type = b[i + 3] & 0x1f;
            if (type == 1 || type == 5) {
                const size_t at = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
                return unit.substr(0, at) + sei + unit.substr(at);
            }
            i += 2;
        }
    }
    return sei + unit;
}

// Finds every stamp in a byte stream that arrives in pieces.
class StampScanner {
public:
    // Calls found(seq, pushTimeUs) for each stamp completed by `data`.
    template <typename Found>
    void feed(const char* data, size_t size, Found found) {
        buffer.append(data, size);
        const size_t stampSize = 16 + kSeqNibbles + kTimeNibbles;
        size_t pos = 0;
        while (true) {
            size_t at = buffer.find(reinterpret_cast<const char*>(kUuid), pos, 16);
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

struct Stats {
    std::vector<double> ms;
    double percentile(double p) const {
        if (ms.empty()) return -1;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1) + 0.5))];
    }
};

// ---- server child ------------------------------------------------------

class KeyRequests : public Oblinor::RtspServerObserver {
public:
    std::atomic<bool> wanted{false};
    void onStartVideoStream(const Oblinor::RtspServer*) override {}
    void onStopVideoStream(const Oblinor::RtspServer*) override {}
    void onStartAudioStream(const Oblinor::RtspServer*) override {}
    void onStopAudioStream(const Oblinor::RtspServer*) override {}
    void onVideoKeyframeRequest(const Oblinor::RtspServer*) override { wanted = true; }
    void onVideoBitrateChange(const Oblinor::RtspServer*, const int&) override {}
};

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
    url = "rtsp://127.0.0.1" + url.substr(url.rfind(':'));
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    auto next = Clock::now();
    const auto end = next + std::chrono::seconds(seconds);
    size_t i = 0;
    for (uint32_t seq = 1; Clock::now() < end; ++seq) {
        if (requests.wanted.exchange(false)) {
            size_t k = 0;
            while (k < keys.size() && keys[k] < i % units.size()) ++k;
            i = (i / units.size()) * units.size() + (k < keys.size() ? keys[k] : units.size() + keys[0]);
        }
        const uint64_t now = monotonicUs();
        const std::string unit = withSei(units[i++ % units.size()], stampSei(seq, now));
        server->pushVideoFrame(reinterpret_cast<const uint8_t*>(unit.data()), static_cast<int>(unit.size()), now);
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
    server->stop();
    return 0;
}

// ---- parent side -------------------------------------------------------

struct Process {
    pid_t pid = -1;
    FILE* out = nullptr;  // its standard output
    ~Process() { end(); }
    // Closes its output first (a reader blocked writing to it cannot see
    // SIGTERM), then ends it, by force after two seconds.
    void end() {
        if (out) {
            fclose(out);
            out = nullptr;
        }
        if (pid > 0) {
            kill(pid, SIGTERM);
            bool ended = false;
            for (int i = 0; i < 100 && !ended; ++i) {
                ended = waitpid(pid, nullptr, WNOHANG) == pid;
                if (!ended) std::this_thread::sleep_for(milliseconds(20));
            }
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            pid = -1;
        }
    }
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) return 0;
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
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
};

bool spawn(Process& process, const std::vector<std::string>& argv) {
    int pipes[2];
    if (pipe(pipes) != 0) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipes[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int failed = posix_spawnp(&process.pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipes[1]);
    if (failed != 0) {
        close(pipes[0]);
        process.pid = -1;
        return false;
    }
    process.out = fdopen(pipes[0], "r");
    return true;
}

std::string startServer(Process& server, const std::string& self, const std::string& file, int seconds) {
    if (!spawn(server, {self, "--serve", file, std::to_string(seconds)})) return std::string();
    char line[256] = {};
    if (!fgets(line, sizeof line, server.out)) return std::string();
    std::string url = line;
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    return url;
}

// Our client: latencies of every stamped frame, for `seconds`.
class StampedClient : public ClientRecorder {
public:
    Stats latency;
    std::map<uint32_t, bool> seen;
    Clock::time_point firstFrame{};
    void onVideoFrame(const Oblinor::RtspClient*, const uint8_t* data, const unsigned int& size, const bool&,
                      uint64_t) override {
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

Stats ourClient(const std::string& url, bool tcp, int seconds) {
    auto client = loopbackEngine()->createRtspClient();
    StampedClient frames;
    client->addObserver(&frames);
    client->start(url, tcp);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    client->stop();
    std::lock_guard<std::mutex> lock(frames.mutex);
    Stats stats = frames.latency;
    if (stats.ms.size() > 30) stats.ms.erase(stats.ms.begin(), stats.ms.begin() + 30);  // warm-up
    return stats;
}

// A third-party reader writing the H.264 stream to its standard output.
Stats externalReader(const std::vector<std::string>& argv, int seconds) {
    Process reader;
    Stats stats;
    if (!spawn(reader, argv)) return stats;
    StampScanner scanner;
    const int fd = fileno(reader.out);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    char buffer[1 << 16];
    while (Clock::now() < end) {
        pollfd poll_fd{fd, POLLIN, 0};
        if (poll(&poll_fd, 1, 200) <= 0) continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        const uint64_t now = monotonicUs();
        scanner.feed(buffer, static_cast<size_t>(got),
                     [&](uint32_t, uint64_t pushed) { stats.ms.push_back(double(now - pushed) / 1000.0); });
    }
    reader.end();
    if (stats.ms.size() > 30) stats.ms.erase(stats.ms.begin(), stats.ms.begin() + 30);
    return stats;
}

void printLatency(const char* who, const char* transport, const Stats& stats) {
    std::printf("  %-14s %-4s frames %4zu   median %7.2f ms   p99 %7.2f ms\n", who, transport, stats.ms.size(),
                stats.percentile(0.5), stats.percentile(0.99));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--serve") return serve(argv[2], std::stoi(argv[3]));
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <content dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string self = "/proc/self/exe";
    const std::string big = dir + "/test1080.264";
    const std::string fanoutFile = dir + "/test1080_8M.264";
    std::string self_path(4096, '\0');
    self_path.resize(static_cast<size_t>(std::max<ssize_t>(0, readlink(self.c_str(), &self_path[0], 4095))));
    {
        const auto units = splitAccessUnits(readFile(big), "H264");
        size_t bytes = 0;
        for (const auto& u : units) bytes += u.size();
        std::printf("1080p30 H.264: %zu access units, %.0f KB each on average\n", units.size(),
                    units.empty() ? 0.0 : double(bytes) / double(units.size()) / 1024.0);
    }
    const int seconds = 10;
    const std::string only = argc >= 3 ? argv[2] : "";  // "latency", "fanout" or "startup"

    std::printf("Push-to-receive latency, 1080p30 (~150 KB access units), %d s each:\n", seconds);
    for (bool tcp : {true, false}) {
        if (!only.empty() && only != "latency") break;
        const char* transport = tcp ? "tcp" : "udp";
        Process server;
        const std::string url = startServer(server, self_path, big, 4 * seconds + 10);
        if (url.empty()) {
            std::printf("  server did not start\n");
            return 1;
        }
        printLatency("our client", transport, ourClient(url, tcp, seconds));
        printLatency("gst-launch-1.0", transport,
                     externalReader({"gst-launch-1.0", "-q", "rtspsrc", "location=" + url,
                                     std::string("protocols=") + transport, "latency=100", "!", "rtph264depay", "!",
                                     "video/x-h264,stream-format=byte-stream,alignment=au", "!", "fdsink", "fd=1",
                                     "sync=false"},
                                    seconds));
        printLatency("ffmpeg", transport,
                     externalReader({"ffmpeg", "-nostdin", "-v", "error", "-fflags", "nobuffer", "-flags", "low_delay",
                                     "-rtsp_transport", transport, "-i", url, "-c", "copy", "-flush_packets", "1",
                                     "-f", "h264", "-"},
                                    seconds));
    }

    std::printf("Fan-out: 16 of our clients on one server, 8 Mbit/s 1080p30, %d s:\n", seconds);
    for (bool tcp : {true, false}) {
        if (!only.empty() && only != "fanout") break;
        Process server;
        const std::string url = startServer(server, self_path, fanoutFile, seconds + 15);
        std::vector<std::shared_ptr<Oblinor::RtspClient>> clients;
        std::vector<std::unique_ptr<StampedClient>> frames;
        for (int i = 0; i < 16; ++i) {
            frames.push_back(std::make_unique<StampedClient>());
            clients.push_back(loopbackEngine()->createRtspClient());
            clients.back()->addObserver(frames.back().get());
            clients.back()->start(url, tcp);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpuStart = server.cpuSeconds();
        const auto wallStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = server.cpuSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        for (auto& c : clients) c->stop();
        size_t lost = 0, received = 0;
        Stats all;
        for (auto& f : frames) {
            std::lock_guard<std::mutex> lock(f->mutex);
            if (f->seen.empty()) continue;
            const uint32_t first = f->seen.begin()->first, last = f->seen.rbegin()->first;
            received += f->seen.size();
            lost += (last - first + 1) - f->seen.size();
            all.ms.insert(all.ms.end(), f->latency.ms.begin(), f->latency.ms.end());
        }
        std::printf("  %s: frames received %zu, lost %zu, latency median %.2f ms p99 %.2f ms, server CPU %.1f %% of a core\n",
                    tcp ? "tcp" : "udp", received, lost, all.percentile(0.5), all.percentile(0.99),
                    100.0 * cpu / wall);
    }

    std::printf("Client start to first frame (our client, 10 starts each):\n");
    for (bool tcp : {true, false}) {
        if (!only.empty() && only != "startup") break;
        Process server;
        const std::string url = startServer(server, self_path, big, 40);
        Stats startup;
        for (int i = 0; i < 10; ++i) {
            auto client = loopbackEngine()->createRtspClient();
            StampedClient frames;
            client->addObserver(&frames);
            const auto started = Clock::now();
            client->start(url, tcp);
            waitFor([&] {
                std::lock_guard<std::mutex> lock(frames.mutex);
                return frames.firstFrame != Clock::time_point{};
            },
                    milliseconds(5000));
            {
                std::lock_guard<std::mutex> lock(frames.mutex);
                if (frames.firstFrame != Clock::time_point{})
                    startup.ms.push_back(std::chrono::duration<double, std::milli>(frames.firstFrame - started).count());
            }
            client->stop();
            std::this_thread::sleep_for(milliseconds(200));
        }
        std::printf("  %s: median %.1f ms, max %.1f ms (%zu of 10)\n", tcp ? "tcp" : "udp", startup.percentile(0.5),
                    startup.percentile(1.0), startup.ms.size());
    }
    return 0;
}
