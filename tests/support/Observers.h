// Observers that tests and benchmarks share: an EngineObserver that ignores
// everything (override what a test needs), one that records the log lines,
// and a ControllerObserver that answers every request with 0. Each is safe
// for concurrent calls as far as its own members go.
#pragma once

#include <string>
#include <vector>

#include "LogCapture.h"
#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"

namespace testsupport {

// Gives tests observers that already implement the callbacks, so that a test overrides only those
// it examines. The engine side has two levels: this class drops devices and log lines, and the one
// derived from it passes each log line to a LineRecorder, where the test reads or awaits it. The
// controller side is independent of both and keeps no state, so nothing it is told affects a later
// answer.
class QuietEngineObserver : public Oblinor::EngineObserver {
public:
    void onDeviceAdd(const Oblinor::Device&) override {}
    void onDeviceRemove(const Oblinor::Device&) override {}
    void onLog(const std::string&) override {}
};

// Log lines may arrive on one thread while the test reads on another; LineRecorder locks inside
// each method, so none is needed here. Device events stay ignored.
class LogRecordingObserver : public QuietEngineObserver {
public:
    void onLog(const std::string& line) override { lines.add(line); }
    // Public so that a test can call waitForText, messages or clear on it directly. It grows until
    // cleared.
    LineRecorder lines;
};

// Every callback returns 0 and leaves its out values at the record defaults.
class AcceptingControllerObserver : public Oblinor::ControllerObserver {
public:
    int onGetDeviceConfiguration(const std::string&, Oblinor::DeviceConfiguration&) override { return 0; }
    // Reports success without supplying a file, so a test that needs contents must override this.
    int onGetDeviceFile(const std::string&, const std::string&, const std::string&, std::string&,
                        Oblinor::FILE_TYPE&) override {
        return 0;
    }
    int onReceiveDeviceFile(const std::string&, const std::string&, const std::string&, const std::string&, const int&,
                            std::string&) override {
        return 0;
    }
    int onReceiveDeviceFileStatus(const std::string&, int) override { return 0; }
    int onSetRing(const std::string&, const bool&) override { return 0; }
    int onSetKey(const std::string&, const int&) override { return 0; }
    int onRealTimeLog(const std::string&, const std::string&) override { return 0; }
    // The reply string stays as the caller passed it.
    int onCustomerString(const std::string&, const std::string&, std::string&) override { return 0; }
    int onSetDeviceUpgrade(const std::string&, const bool&) override { return 0; }
    int onReceiveDeviceUpgradeProgress(const std::string&, const int&) override { return 0; }
    int onGetCameraConfiguration(const std::string&, Oblinor::CameraConfiguration&) override { return 0; }
    // The new configuration is dropped: a get after this set does not return it.
    int onSetCameraConfiguration(const std::string&, const Oblinor::CameraConfiguration&) override { return 0; }
    int onGetMicrophoneConfiguration(const std::string&, Oblinor::MicrophoneConfiguration&) override { return 0; }
    int onSetMicrophoneConfiguration(const std::string&, const Oblinor::MicrophoneConfiguration&) override { return 0; }
    int onGetSpeakerConfiguration(const std::string&, Oblinor::SpeakerConfiguration&) override { return 0; }
    int onSetSpeakerConfiguration(const std::string&, const Oblinor::SpeakerConfiguration&) override { return 0; }
    int onNoticeChannelJoin(const std::string&, const Oblinor::CHANNEL_TYPE&) override { return 0; }
    int onNoticeChannelLeave(const std::string&, const Oblinor::CHANNEL_TYPE&) override { return 0; }
    // Answers 0 although no server is started.
    int onSetRtspServerStart(const std::string&) override { return 0; }
    int onSetRtspServerStop(const std::string&) override { return 0; }
    int onReceiveRtspServerStatus(const std::string&, const int&) override { return 0; }
    int onSetRtspClientStart(const std::string&, const std::string&) override { return 0; }
    int onSetRtspClientStop(const std::string&) override { return 0; }
    int onReceiveRtspClientStatus(const std::string&, const int&) override { return 0; }
    // Success with the list untouched, so a caller that passed an empty list gets no URLs.
    int onGetRtspServerUrl(const std::string&, std::vector<Oblinor::RtspServerUrlInfo>&) override { return 0; }
};

}  // namespace testsupport
