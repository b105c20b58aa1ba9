// A real engine with its control server on a free loopback port and a
// recording ControllerObserver, for the tests of the control protocol.
//
// The engine is process-wide: each test program starts it once (a global
// environment) and its tests share it.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LoopbackSockets.h"
#include "Observers.h"
#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"

namespace controltest {

using namespace Oblinor;

// messagesSince looks for these tags between a space and a colon, so a misspelt tag gives an empty
// list and no error.
inline const std::string kEngineTag = "Oblinor.EngineImpl";
inline const std::string kControllerTag = "Oblinor.ControllerImpl";

using testsupport::freePort;
using testsupport::waitUntilListening;

// Records every callback as "name|address|arguments" and answers with the
// values set beforehand. Safe for concurrent calls.
class RecordingObserver : public ControllerObserver {
public:
    // Result of the callbacks whose result decides the status.
    std::atomic<int> result{0};
    // Out values handed back (set them before sending).
    DeviceConfiguration device;
    // Unlike the atomic results, the plain out values are copied by the callbacks without the
    // mutex. Changing one while a request is being handled would be a data race.
    CameraConfiguration camera;
    MicrophoneConfiguration microphone;
    SpeakerConfiguration speaker;
    std::vector<RtspServerUrlInfo> urls;
    std::string customerReply;
    std::string servedPath;
    std::string receiveDirectory;
    // Kept apart from `result`, so a test can have a file transfer refused while the other
    // callbacks go on answering as before.
    std::atomic<int> receiveResult{0};

    // Values received.
    CameraConfiguration receivedCamera;
    MicrophoneConfiguration receivedMicrophone;
    SpeakerConfiguration receivedSpeaker;

    // Returns a copy made under the lock, so a test can walk the list while callbacks on other
    // threads keep appending.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    // Forgets the recorded calls only; the preset results, the out values and the received
    // configurations stay as they are for the next test sharing this observer.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.clear();
    }

    // Answers 0 whatever `result` holds, as do the other callbacks that return a literal 0.
    int onGetDeviceConfiguration(const std::string& a, DeviceConfiguration& c) override {
        record("onGetDeviceConfiguration", a, "");
        c = device;
        return 0;
    }
    // The file type is an out parameter left untouched, so the caller keeps the value it passed
    // in.
    int onGetDeviceFile(const std::string& a, const std::string& k, const std::string& v, std::string& path,
                        FILE_TYPE&) override {
        record("onGetDeviceFile", a, k + "=" + v);
        path = servedPath;
        return 0;
    }
    // Key "type", value "log", name "a.txt" and size 12 are recorded with the arguments "type=log
    // a.txt 12". The directory is filled in even when receiveResult reports a failure.
    int onReceiveDeviceFile(const std::string& a, const std::string& k, const std::string& v,
                            const std::string& name, const int& size, std::string& directory) override {
        record("onReceiveDeviceFile", a, k + "=" + v + " " + name + " " + std::to_string(size));
        directory = receiveDirectory;
        return receiveResult.load();
    }
    // This callback gets no address, so the file name takes the address's place in the recorded
    // entry.
    int onReceiveDeviceFileStatus(const std::string& name, int status) override {
        record("onReceiveDeviceFileStatus", name, std::to_string(status));
        return 0;
    }
    int onSetRing(const std::string& a, const bool& ring) override {
        record("onSetRing", a, ring ? "1" : "0");
        return result.load();
    }
    int onSetKey(const std::string& a, const int& key) override {
        record("onSetKey", a, std::to_string(key));
        return result.load();
    }
    int onRealTimeLog(const std::string& a, const std::string& text) override {
        record("onRealTimeLog", a, text);
        return 0;
    }
    int onCustomerString(const std::string& a, const std::string& data, std::string& reply) override {
        record("onCustomerString", a, data);
        reply = customerReply;
        return 0;
    }
    int onSetDeviceUpgrade(const std::string& a, const bool& upgrade) override {
        record("onSetDeviceUpgrade", a, upgrade ? "1" : "0");
        return result.load();
    }
    int onReceiveDeviceUpgradeProgress(const std::string& a, const int& progress) override {
        record("onReceiveDeviceUpgradeProgress", a, std::to_string(progress));
        return result.load();
    }
    // The configuration is handed over even when `result` is a failure, and unlike the microphone
    // and speaker getters this one does return `result`.
    int onGetCameraConfiguration(const std::string& a, CameraConfiguration& c) override {
        record("onGetCameraConfiguration", a, "");
        c = camera;
        return result.load();
    }
    // The ten values are joined by commas in a fixed order that expected strings must follow: a
    // 1920 by 1080 picture at 30 frames starts with "1920,1080,30,", and the codec comes last as
    // plain text.
    int onSetCameraConfiguration(const std::string& a, const CameraConfiguration& c) override {
        record("onSetCameraConfiguration", a,
               std::to_string(c.width) + "," + std::to_string(c.height) + "," + std::to_string(c.frame_rate) + "," +
                   std::to_string(c.preset_position) + "," + std::to_string(c.white_balance) + "," +
                   std::to_string(c.sharpness) + "," + std::to_string(c.brightness) + "," + std::to_string(c.hue) +
                   "," + std::to_string(c.saturation) + "," + c.codec_type);
        // Taken only after record() has returned, because record() locks the same non-recursive
        // mutex and would deadlock if it were already held here.
        std::lock_guard<std::mutex> lock(mutex);
        receivedCamera = c;
        return result.load();
    }
    int onGetMicrophoneConfiguration(const std::string& a, MicrophoneConfiguration& c) override {
        record("onGetMicrophoneConfiguration", a, "");
        c = microphone;
        return 0;
    }
    int onSetMicrophoneConfiguration(const std::string& a, const MicrophoneConfiguration& c) override {
        record("onSetMicrophoneConfiguration", a, std::to_string(c.mute) + "," + std::to_string(c.volume));
        return result.load();
    }
    int onGetSpeakerConfiguration(const std::string& a, SpeakerConfiguration& c) override {
        record("onGetSpeakerConfiguration", a, "");
        c = speaker;
        return 0;
    }
    int onSetSpeakerConfiguration(const std::string& a, const SpeakerConfiguration& c) override {
        record("onSetSpeakerConfiguration", a,
               std::to_string(c.mute) + "," + std::to_string(c.volume) + "," + std::to_string(c.sound_mode));
        return result.load();
    }
    // The channel is recorded as the number of its enumerator, so expected strings change if the
    // enumeration is renumbered.
    int onNoticeChannelJoin(const std::string& a, const CHANNEL_TYPE& channel) override {
        record("onNoticeChannelJoin", a, std::to_string(static_cast<int>(channel)));
        return result.load();
    }
    int onNoticeChannelLeave(const std::string& a, const CHANNEL_TYPE& channel) override {
        record("onNoticeChannelLeave", a, std::to_string(static_cast<int>(channel)));
        return result.load();
    }
    int onSetRtspServerStart(const std::string& a) override {
        record("onSetRtspServerStart", a, "");
        return result.load();
    }
    int onSetRtspServerStop(const std::string& a) override {
        record("onSetRtspServerStop", a, "");
        return result.load();
    }
    int onReceiveRtspServerStatus(const std::string& a, const int& status) override {
        record("onReceiveRtspServerStatus", a, std::to_string(status));
        return result.load();
    }
    int onSetRtspClientStart(const std::string& a, const std::string& server) override {
        record("onSetRtspClientStart", a, server);
        return result.load();
    }
    int onSetRtspClientStop(const std::string& a) override {
        record("onSetRtspClientStop", a, "");
        return result.load();
    }
    int onReceiveRtspClientStatus(const std::string& a, const int& status) override {
        record("onReceiveRtspClientStatus", a, std::to_string(status));
        return result.load();
    }
    int onGetRtspServerUrl(const std::string& a, std::vector<RtspServerUrlInfo>& out) override {
        record("onGetRtspServerUrl", a, "");
        out = urls;
        return 0;
    }

private:
    void record(const char* name, const std::string& address, const std::string& arguments) {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(std::string(name) + "|" + address + "|" + arguments);
    }

    // Mutable because the const calls() has to lock it too.
    mutable std::mutex mutex;
    std::vector<std::string> recorded;
};

// The engine of this test program: initialised once with the control server
// on a free port, mDNS switched off (but named "lo"), log lines recorded.
class EngineEnvironment : public ::testing::Environment {
public:
    // Both observers are registered before the engine is initialised, since the readiness check
    // below needs the line logged while the server starts.
    void SetUp() override {
        Engine* engine = Engine::instance();
        engine->addObserver(&logs);
        engine->addControllerObserver(&observer);
        for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
            port = freePort();
            EngineConfiguration configuration;
            configuration.enableBeingControlled = true;
            configuration.enableBeingSearched = false;
            configuration.enableSearch = false;
            configuration.networkInterfaceNames = {"lo"};
            configuration.controlPort = port;
            configuration.log.logOut = true;
            configuration.log.level = LOG_LEVEL_DEBUG;
            // The process id keeps the names of test programs running at the same time apart.
            configuration.info.name = "control-test-" + std::to_string(::getpid());
            // Runs last, so an override can replace any setting above. It should leave controlPort
            // alone: the checks below and address() use the static `port`, which would no longer
            // match.
            configure(configuration);
            engine->initialize(configuration);
            // A listening port alone could belong to another process that took it first; the log
            // line shows that this engine started its server there. The second wait begins only
            // once the first has succeeded, so an attempt waits about ten seconds at most.
            ready = waitUntilListening(port, std::chrono::seconds(5)) &&
                    logs.lines.waitForText("Start http server :" + std::to_string(port), std::chrono::seconds(5));
            if (!ready) engine->release();  // someone took the port in between: try another
        }
        // A fatal failure leaves SetUp at once, so no controller is created, and GoogleTest then
        // runs none of the tests.
        ASSERT_TRUE(ready) << "the control server did not come up";
        controller = engine->createController();
        ASSERT_NE(controller, nullptr);
    }
    // The order matters: the shared controller is let go before its engine is released, and the
    // log observer is replaced last so that it can still record what the release logs.
    void TearDown() override {
        controller.reset();
        Engine::instance()->addControllerObserver(nullptr);
        Engine::instance()->release();
        Engine::instance()->addObserver(nullptr);
    }

    static std::string address() { return "127.0.0.1:" + std::to_string(port); }

protected:
    // Changes the configuration before each attempt to initialise (a secure engine's test sets its security).
    virtual void configure(EngineConfiguration&) {}

public:

    // The state is static so that tests can reach it without the environment object, which
    // GoogleTest owns.
    static inline int port = -1;
    static inline bool ready = false;
    // The engine is given plain pointers to both observers; static storage keeps them alive until
    // TearDown has replaced them.
    static inline testsupport::LogRecordingObserver logs;
    static inline RecordingObserver observer;
    // Null until SetUp succeeds, and reset in TearDown so that its release isn't left to static
    // destruction.
    static inline std::shared_ptr<Controller> controller;
};

// Messages of the controller logged since `mark` (an index into the lines).
inline std::vector<std::string> messagesSince(std::size_t mark, const std::string& tag) {
    const auto lines = EngineEnvironment::logs.lines.snapshot();
    std::vector<std::string> out;
    for (std::size_t i = mark; i < lines.size(); ++i)
        if (lines[i].find(" " + tag + ": ") != std::string::npos)
            out.push_back(testsupport::messageOf(lines[i], tag));
    return out;
}
// Take the mark before the action under test. It counts the lines of all tags, because
// messagesSince filters by tag only after skipping to the mark.
inline std::size_t logMark() { return EngineEnvironment::logs.lines.snapshot().size(); }

}  // namespace controltest
