// An application's onLog that takes one of its own locks, or calls back into
// the server whose line it is handling. With logOut set every line reaches
// onLog synchronously on the thread that writes it, so a line written while
// the server holds a lock of its own (or waits for a thread that does) turns
// an ordinary application lock into a deadlock:
//
//   - inversion: onLog takes the application's mutex while another
//     application thread, holding that mutex, calls stop() or start() on the
//     same server;
//   - reentry: onLog calls getUrl() and stop() on the server that wrote the
//     line.
//
// A deadlock would wedge the process, so each case runs in a forked child
// that the test kills after kDeadline and reports as hung.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "LoopbackSockets.h"
#include "Oblinor/Engine.h"
#include "Oblinor/RtspServer.h"
#include "Observers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);

enum class Trigger { BindFailure, Serving, StoppedServing };
enum class Reaction { InversionStop, InversionStart, Reentry };

struct Case {
    const char* name;
    Trigger trigger;
    Reaction reaction;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The line of the server that the reaction waits for.
const char* triggerText(Trigger trigger) {
    switch (trigger) {
        case Trigger::BindFailure: return "start failed: cannot listen on";
        case Trigger::Serving: return "serving rtsp://";
        case Trigger::StoppedServing: return "stopped serving rtsp://";
    }
    return "?";
}

class Reacting : public testsupport::QuietEngineObserver {
public:
    Reacting(const Case& c, Oblinor::RtspServer* server) : kase(c), server(server) {}
    ~Reacting() override { finish(); }
    // Waits for the other application thread.
    void finish() {
        if (other.joinable()) other.join();
    }

    void onLog(const std::string& line) override {
        if (line.find("Quarnel.RtspServerSession") == std::string::npos) return;
        if (line.find(triggerText(kase.trigger)) == std::string::npos || reacted.exchange(true)) return;
        if (kase.reaction == Reaction::Reentry) {
            std::string url;
            server->getUrl(url);
            server->stop();
            return;
        }
        // Another application thread takes the application's mutex and,
        // holding it, calls into the server; this thread then needs the same
        // mutex (as an onLog that appends to a shared list does).
        other = std::thread([this] {
            std::lock_guard<std::mutex> held(applicationMutex);
            {
                std::lock_guard<std::mutex> lock(stateMutex);
                otherHoldsIt = true;
            }
            changed.notify_all();
            if (kase.reaction == Reaction::InversionStop) {
                server->stop();
            } else {
                Oblinor::AudioStreamConfiguration audio;
                Oblinor::VideoStreamConfiguration video;
                server->start("other", 0, false, audio, true, video);
            }
        });
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            changed.wait(lock, [this] { return otherHoldsIt; });
        }
        std::lock_guard<std::mutex> needed(applicationMutex);
    }

    std::atomic<bool> reacted{false};

private:
    const Case kase;
    Oblinor::RtspServer* const server;
    std::mutex applicationMutex;
    std::mutex stateMutex;
    std::condition_variable changed;
    bool otherHoldsIt = false;
    std::thread other;
};

// The child's scenario; its exit status: 0 when the reaction ran and every
// call returned, else a small number that says what went wrong.
int runCase(const Case& c) {
    Oblinor::Engine* engine = Oblinor::Engine::instance();
    Oblinor::EngineConfiguration configuration;
    configuration.networkInterfaceNames = {"lo"};
    configuration.enableBeingControlled = false;
    configuration.enableBeingSearched = false;
    configuration.enableSearch = false;
    configuration.log.logOut = true;
    configuration.info.name = "log-observer-test";
    if (engine->initialize(configuration) != 0) return 2;
    std::shared_ptr<Oblinor::RtspServer> server = engine->createRtspServer();
    if (!server) return 3;
    int port = 0;
    const int taken = testsupport::listenOnLoopback(port, 1);
    if (taken < 0) return 4;
    close(taken);  // a free port for the serving cases
    int heldPort = 0;
    const int held = c.trigger == Trigger::BindFailure ? testsupport::listenOnLoopback(heldPort, 1) : -1;
    {
        Reacting observer(c, server.get());
        engine->addObserver(&observer);
        Oblinor::AudioStreamConfiguration audio;
        Oblinor::VideoStreamConfiguration video;
        server->start("live", c.trigger == Trigger::BindFailure ? heldPort : port, false, audio, true, video);
        server->stop();
        observer.finish();
        engine->addObserver(nullptr);
        if (!observer.reacted.load()) return 5;
    }
    if (held >= 0) close(held);
    server.reset();
    engine->release();
    return 0;
}

class LogObserver : public ::testing::TestWithParam<Case> {};

TEST_P(LogObserver, NeitherDeadlocksNorWedgesTheServer) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(runCase(GetParam()));
    int status = 0;
    pid_t done = 0;
    const auto deadline = Clock::now() + kDeadline;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << GetParam().name << ": still blocked after " << kDeadline.count() << " s (deadlock)";
    }
    ASSERT_TRUE(WIFEXITED(status)) << GetParam().name << ": the child died of signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << GetParam().name << " (5: the server wrote no such line)";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogObserver,
    ::testing::Values(Case{"BindFailureInversionStop", Trigger::BindFailure, Reaction::InversionStop},
                      Case{"BindFailureInversionStart", Trigger::BindFailure, Reaction::InversionStart},
                      Case{"BindFailureReentry", Trigger::BindFailure, Reaction::Reentry},
                      Case{"ServingInversionStop", Trigger::Serving, Reaction::InversionStop},
                      Case{"ServingReentry", Trigger::Serving, Reaction::Reentry},
                      Case{"StoppedServingInversionStart", Trigger::StoppedServing, Reaction::InversionStart}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
