// The Controller over cpp-httplib.
//
// Every operation but sendRealTimeLog takes a client from `clients` (its own
// one in plain mode, maybe a kept-alive one in secure mode), sends one request
// on the calling thread and hands the client back, so operations may run on
// many threads at once. sendRealTimeLog posts to `taskQueue`, whose worker alone
// touches `realTimeLogClients`. Destruction stops the queue first (a running
// send finishes), then closes the kept-alive connections.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Oblinor/Controller.h"
#include "control/DeviceClients.h"
#include "engine/TaskQueue.h"

namespace Oblinor {

class SecureMode;

class ControllerImpl final : public Controller {
public:
    // `secure`: the engine's secure mode, null in plain mode.
    explicit ControllerImpl(std::shared_ptr<SecureMode> secure = nullptr);
    ~ControllerImpl() override;

    int getDeviceConfiguration(const std::string& address, DeviceConfiguration& configuration) override;
    int getDeviceFile(const std::string& address, const std::string& queryKey, const std::string& queryValue,
                      const std::string& directory, std::string& fileName) override;
    int sendDeviceFile(const std::string& address, const std::string& queryKey, const std::string& queryValue,
                       const std::string& filePath, const FILE_TYPE& fileType) override;
    int setRing(const std::string& address, const bool& ring) override;
    int setKey(const std::string& address, const int& key) override;
    int sendRealTimeLog(const std::string& address, const std::string& logText) override;
    int sendCustomerString(const std::string& address, const std::string& data, std::string& reply) override;
    int setDeviceUpgrade(const std::string& address, const bool& upgrade) override;
    int sendDeviceUpgradeProgress(const std::string& address, const int& progress) override;
    int getCameraConfiguration(const std::string& address, CameraConfiguration& configuration) override;
    int setCameraConfiguration(const std::string& address, const CameraConfiguration& configuration) override;
    int getMicrophoneConfiguration(const std::string& address, MicrophoneConfiguration& configuration) override;
    int setMicrophoneConfiguration(const std::string& address, const MicrophoneConfiguration& configuration) override;
    int getSpeakerConfiguration(const std::string& address, SpeakerConfiguration& configuration) override;
    int setSpeakerConfiguration(const std::string& address, const SpeakerConfiguration& configuration) override;
    int noticeChannelJoin(const std::string& address, const CHANNEL_TYPE& channel) override;
    int noticeChannelLeave(const std::string& address, const CHANNEL_TYPE& channel) override;
    int setRtspServerStart(const std::string& address) override;
    int setRtspServerStop(const std::string& address) override;
    int sendRtspServerStatus(const std::string& address, const int& status) override;
    int setRtspClientStart(const std::string& address, const std::string& rtspServerAddress) override;
    int setRtspClientStop(const std::string& address) override;
    int sendRtspClientStatus(const std::string& address, const int& status) override;
    int getRtspServerUrl(const std::string& address, std::vector<RtspServerUrlInfo>& urls) override;
    int setLogLevel(const std::string& address, LOG_LEVEL level) override;
    int setLogUdpSink(const std::string& address, const std::string& host, unsigned short port) override;
    int pairDevice(const std::string& address, const std::string& pairingCode) override;

private:
    void sendRealTimeLogNow(const std::string& address, const std::string& logText);

    const std::shared_ptr<SecureMode> secure;
    DeviceClients clients;
    std::unique_ptr<TaskQueue> taskQueue;
    // Only the taskQueue worker uses these.
    std::map<std::string, std::shared_ptr<DeviceClient>> realTimeLogClients;
};

}  // namespace Oblinor
