// An application's onLog (logOut set) receives the RTSP client's lines on the
// thread that wrote them. Such an onLog may call start() or stop() on the
// same client, or take a lock of the application's that another application
// thread holds while it calls start() or stop(): neither may deadlock, so the
// client writes no line while it holds a lock of its own. Each case runs in
// a child process that is killed when it does not finish in time, so that a
// deadlock fails the case instead of hanging the run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include "LoopbackSockets.h"
#include "MediaSupport.h"
#include "Observers.h"

using namespace mediatest;

namespace {

constexpr const char* kClientTag = "Quarnel.RtspClientSession";

// Calls `hook` with every line of the client session's, on the writing thread.
// The hook is swapped atomically: the session's threads may log meanwhile.
class LogHook : public testsupport::QuietEngineObserver {
public:
    using Hook = std::function<void(const std::string&)>;
    void set(Hook given) { std::atomic_store(&hook, given ? std::make_shared<Hook>(std::move(given)) : nullptr); }
    void onLog(const std::string& line) override {
        const std::shared_ptr<Hook> current = std::atomic_load(&hook);
        if (current && line.find(kClientTag) != std::string::npos) (*current)(line);
    }

private:
    std::shared_ptr<Hook> hook;
};

// A plain-socket RTSP server on 127.0.0.1 that offers one stream of an
// encoding the client does not take, plays it over TCP and sends an RTP
// packet every 20 ms: the client links that stream (and logs that it ignores
// it) on the stream's thread. Serves one connection at a time, for at most
// 10 s each, until destroyed.
class UnknownEncodingServer {
public:
    UnknownEncodingServer() {
        listener = testsupport::listenOnLoopback(port, 4);
        thread = std::thread([this] { serve(); });
    }
    ~UnknownEncodingServer() {
        running = false;
        thread.join();
        close(listener);
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/unknown"; }

private:
    void serve() {
        while (running) {
            pollfd wanted{listener, POLLIN, 0};
            if (poll(&wanted, 1, 50) <= 0) continue;
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            talk(fd);
            close(fd);
        }
    }
    void talk(int fd) {
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
        std::string pending;
        bool playing = false;
        uint16_t sequence = 0;
        while (running && std::chrono::steady_clock::now() < deadline) {
            pollfd wanted{fd, POLLIN, 0};
            if (poll(&wanted, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) return;
                pending.append(buffer, static_cast<size_t>(got));
            }
            for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
                const std::string head = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
                if (!answer(fd, head, playing)) return;
            }
            if (playing && !sendPacket(fd, sequence++)) return;
        }
    }
    // Answers one request; false when the connection is to end.
    bool answer(int fd, const std::string& head, bool& playing) {
        const std::string method = head.substr(0, head.find(' '));
        std::string cseq;
        const auto at = head.find("CSeq: ");
        if (at != std::string::npos) cseq = head.substr(at + 6, head.find("\r\n", at) - at - 6);
        std::string extra;
        std::string body;
        if (method == "OPTIONS") {
            extra = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";
        } else if (method == "DESCRIBE") {
            body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=unknown\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 X-UNKNOWN/90000\r\na=control:stream=0\r\n";
            extra = "Content-Base: " + url() + "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
        } else if (method == "SETUP") {
            extra = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 4711\r\n";
        } else if (method == "PLAY") {
            extra = "Session: 4711\r\nRange: npt=0-\r\n";
            playing = true;
        } else if (method == "TEARDOWN") {
            sendText(fd, "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n");
            return false;
        }
        return sendText(fd, "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n" + extra + "\r\n" + body);
    }
    static bool sendText(int fd, const std::string& bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One interleaved RTP packet on channel 0: a 12-byte header and 4 bytes.
    static bool sendPacket(int fd, uint16_t sequence) {
        const uint32_t timestamp = sequence * 3000u;
        const unsigned char packet[] = {'$', 0, 0, 16, 0x80, 96,
                                        static_cast<unsigned char>(sequence >> 8),
                                        static_cast<unsigned char>(sequence),
                                        static_cast<unsigned char>(timestamp >> 24),
                                        static_cast<unsigned char>(timestamp >> 16),
                                        static_cast<unsigned char>(timestamp >> 8),
                                        static_cast<unsigned char>(timestamp), 0x12, 0x34, 0x56, 0x78,
                                        1, 2, 3, 4};
        return send(fd, packet, sizeof packet, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof packet);
    }

    int listener = -1;
    int port = 0;
    std::atomic<bool> running{true};
    std::thread thread;
};

// What a child reports by its exit status.
enum Outcome { kPassed = 0, kWrongResult = 1, kNotIdle = 2, kHookNotRun = 3 };

// The two application threads of the lock-order cases: `logging` is in onLog
// and waits for the lock that `caller` holds while it calls the client.
struct Handshake {
    std::atomic<bool> inLog{false};
    std::atomic<bool> held{false};
    std::mutex applicationLock;

    void inOnLog() {
        inLog = true;
        while (!held) std::this_thread::sleep_for(milliseconds(1));
        std::lock_guard<std::mutex> lock(applicationLock);
    }
    template <typename Call>
    void callHolding(const Call& call) {
        while (!inLog) std::this_thread::sleep_for(milliseconds(1));
        std::lock_guard<std::mutex> lock(applicationLock);
        held = true;
        std::this_thread::sleep_for(milliseconds(50));  // the logging thread now waits for the lock
        call();
    }
};

enum class Case {
    StopFromStartLine,     // onLog of start()'s "connecting to" line calls stop()
    StopFromRefusedLine,   // onLog of a refused start()'s line calls stop()
    StartFromStopLine,     // onLog of stop()'s "stopped" line calls start()
    LockHeldAcrossStop,    // start() logs; its onLog waits for a lock held across stop()
    LockHeldAcrossStart,   // stop() logs; its onLog waits for a lock held across start()
    StopFromStreamLine,    // onLog of a line written on a stream's thread calls stop()
};

// The body of a child: returns its Outcome.
int runCase(Case which) {
    Oblinor::EngineConfiguration configuration;
    configuration.networkInterfaceNames = {"lo"};
    configuration.enableBeingControlled = false;
    configuration.enableBeingSearched = false;
    configuration.enableSearch = false;
    configuration.log.logOut = true;
    configuration.info.name = "log-reentry-" + std::to_string(getpid());
    Oblinor::Engine* engine = Oblinor::Engine::instance();
    LogHook log;
    engine->addObserver(&log);
    engine->initialize(configuration);
    std::shared_ptr<Oblinor::RtspClient> client = engine->createRtspClient();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/none";

    const std::thread::id self = std::this_thread::get_id();
    std::atomic<bool> hookRan{false};
    std::atomic<int> hookResult{-2};
    // Runs `action` once, on a line of `thread` (any thread when unset) that
    // contains `text`.
    auto onceOn = [&](std::thread::id thread, const char* text, std::function<int()> action) {
        log.set([&, thread, text, action](const std::string& line) {
            if (thread != std::thread::id() && std::this_thread::get_id() != thread) return;
            if (line.find(text) == std::string::npos) return;
            if (hookRan.exchange(true)) return;
            hookResult = action();
        });
    };

    std::atomic<int> outcome{kPassed};
    auto expect = [&](bool condition, Outcome failure) {
        int passed = kPassed;
        if (!condition) outcome.compare_exchange_strong(passed, failure);
    };
    switch (which) {
        case Case::StopFromStartLine:
            onceOn(self, "connecting to ", [&] { return client->stop(); });
            expect(client->start(url, true) == 0, kWrongResult);
            expect(hookResult == 0, kWrongResult);
            break;
        case Case::StopFromRefusedLine:
            expect(client->start(url, true) == 0, kWrongResult);
            onceOn(self, "start refused: already started", [&] { return client->stop(); });
            expect(client->start(url, true) == -1, kWrongResult);
            expect(hookResult == 0, kWrongResult);
            break;
        case Case::StartFromStopLine:
            expect(client->start(url, false) == 0, kWrongResult);
            onceOn(self, "stopped ", [&] { return client->start(url, true); });
            expect(client->stop() == 0, kWrongResult);
            expect(hookResult == 0, kWrongResult);
            expect(client->getState() != 0, kWrongResult);  // the restart from the hook runs
            log.set(nullptr);
            expect(client->stop() == 0, kWrongResult);
            break;
        case Case::LockHeldAcrossStop: {
            Handshake handshake;
            std::thread starter([&] {
                onceOn(std::this_thread::get_id(), "connecting to ", [&] {
                    handshake.inOnLog();
                    return 0;
                });
                expect(client->start(url, true) == 0, kWrongResult);
            });
            handshake.callHolding([&] { expect(client->stop() == 0, kWrongResult); });
            starter.join();
            break;
        }
        case Case::LockHeldAcrossStart: {
            expect(client->start(url, true) == 0, kWrongResult);
            Handshake handshake;
            std::thread stopper([&] {
                onceOn(std::this_thread::get_id(), "stopped ", [&] {
                    handshake.inOnLog();
                    return 0;
                });
                expect(client->stop() == 0, kWrongResult);
            });
            int started = -2;
            handshake.callHolding([&] { started = client->start(url, false); });
            stopper.join();
            // Either order is right: started after the stop, or refused before it.
            expect(started == 0 || started == -1, kWrongResult);
            log.set(nullptr);
            expect(client->stop() == 0, kWrongResult);
            break;
        }
        case Case::StopFromStreamLine: {
            UnknownEncodingServer server;
            onceOn(std::thread::id(), "is not supported; ignoring it", [&] { return client->stop(); });
            expect(client->start(server.url(), true) == 0, kWrongResult);
            // Until the hook's stop() has returned on the stream's thread (hookRan
            // is set as the hook begins, before its call).
            waitFor([&] { return hookResult.load() != -2; }, milliseconds(5000));
            expect(hookResult == 0, kWrongResult);
            break;
        }
    }
    log.set(nullptr);
    expect(hookRan, kHookNotRun);
    expect(client->stop() == 0 && client->getState() == 0, kNotIdle);
    client.reset();
    engine->addObserver(nullptr);
    engine->release();
    return outcome.load();
}

// Runs the case in a child process; the child is killed after `limit`.
std::string runIsolated(Case which, milliseconds limit) {
    const pid_t pid = fork();
    if (pid == 0) _exit(runCase(which));
    if (pid < 0) return "fork failed";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "deadlocked (killed after " + std::to_string(limit.count() / 1000) + " s)";
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
    switch (WEXITSTATUS(status)) {
        case kPassed: return "";
        case kWrongResult: return "a call returned the wrong result";
        case kNotIdle: return "the client did not end idle";
        case kHookNotRun: return "the line that the hook waits for was not written";
        default: return "exit status " + std::to_string(WEXITSTATUS(status));
    }
}

}  // namespace

TEST(ClientLogReentry, OnLogMayCallTheClientOrWaitForItsCallers) {
    const struct {
        Case which;
        const char* name;
    } cases[] = {
        {Case::StopFromStartLine, "stop() from the onLog of start()'s line"},
        {Case::StopFromRefusedLine, "stop() from the onLog of a refused start()'s line"},
        {Case::StartFromStopLine, "start() from the onLog of stop()'s line"},
        {Case::LockHeldAcrossStop, "onLog of start()'s line waits for a lock held across stop()"},
        {Case::LockHeldAcrossStart, "onLog of stop()'s line waits for a lock held across start()"},
        {Case::StopFromStreamLine, "stop() from the onLog of a line on a stream's thread"},
    };
    for (const auto& row : cases) EXPECT_EQ("", runIsolated(row.which, milliseconds(10000))) << row.name;
}
