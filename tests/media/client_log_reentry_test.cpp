// An application's onLog (logOut set) receives the RTSP client's lines on the
// thread that wrote them. Such an onLog may call start() or stop() on the
// same client, or take a lock of the application's that another application
// thread holds while it calls start() or stop(): neither may deadlock, so the
// client writes no line while it holds a lock of its own. Each case runs in
// a child process that is killed when it does not finish in time, so that a
// deadlock fails the case instead of hanging the run.
#include <gtest/gtest.h>
#include <signal.h>

#include "MediaSupport.h"

using namespace mediatest;

namespace {

constexpr const char* kClientTag = "Quarnel.RtspClientSession";

// Calls `hook` with every line of the client session's, on the writing thread.
// The hook is swapped atomically: the session's threads may log meanwhile.
class LogHook : public Oblinor::EngineObserver {
public:
    using Hook = std::function<void(const std::string&)>;
    void set(Hook given) { std::atomic_store(&hook, given ? std::make_shared<Hook>(std::move(given)) : nullptr); }
    void onDeviceAdd(const Oblinor::Device&) override {}
    void onDeviceRemove(const Oblinor::Device&) override {}
    void onLog(const std::string& line) override {
        const std::shared_ptr<Hook> current = std::atomic_load(&hook);
        if (current && line.find(kClientTag) != std::string::npos) (*current)(line);
    }

private:
    std::shared_ptr<Hook> hook;
};

int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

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
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(closedPort()) + "/none";

    const std::thread::id self = std::this_thread::get_id();
    std::atomic<bool> hookRan{false};
    std::atomic<int> hookResult{-2};
    // Runs `action` once, on a line of `thread` that contains `text`.
    auto onceOn = [&](std::thread::id thread, const char* text, std::function<int()> action) {
        log.set([&, thread, text, action](const std::string& line) {
            if (std::this_thread::get_id() != thread || line.find(text) == std::string::npos) return;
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
    };
    for (const auto& row : cases) EXPECT_EQ("", runIsolated(row.which, milliseconds(10000))) << row.name;
}
