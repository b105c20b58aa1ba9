// Controlling other devices over the control protocol, and answering them.
//
// A Controller sends one HTTP request per operation to the device at `address`
// ("host:port", as in Device::address) and blocks its caller until the answer is
// read: 0 when the device answered 200, -1 otherwise (one log line says why).
// sendRealTimeLog is the exception: it queues the line and returns 0 at once.
// Operations may be called from several threads at once.
//
// A device cannot make a Controller hold more than a bounded answer: answers
// are never decompressed, and one that is read into memory may take at most
// 1 MiB of body and 64 KiB of status line, headers and chunk framing, or the
// operation fails with the error text "AnswerTooLarge". Sending to a device
// that closes the connection early fails the operation; it never raises
// SIGPIPE in the host.
//
// In secure mode (EngineConfiguration::security) every operation runs over
// TLS with the engine's certificate and goes only to a device whose
// certificate is paired (see pairDevice): otherwise it fails before any
// request is sent, with one line "<address> <operation> refused: the
// device's certificate <fingerprint> is not paired" (or "... differs from the
// one paired at this address <fingerprint>"). A connection still open after
// an answer may serve the next operations to that device.
//
// A ControllerObserver, set with Engine::addControllerObserver, receives the
// requests that other devices send to this engine. Its callbacks run on the
// control server's worker threads, possibly several at once, so it must be safe
// for concurrent calls. `address` is the requester's IP address. Out arguments
// start with the record defaults.
//
// The engine does not own the ControllerObserver. Once
// addControllerObserver(nullptr) (or another observer) returns, no request
// that reached the replaced observer is still being served and none reaches
// it, so it can be safely destroyed. To give that, addControllerObserver waits
// for those requests, an upload until its body is stored: do not call it while
// holding a lock that the callbacks take. Called from inside one of the
// observer's own callbacks, it does not wait for that callback (nor for other
// callbacks doing the same at that moment): it returns, and no further call is
// made. Once Engine::release() returns, no call is in progress either and none
// is made until the next initialize, which serves with the observer still set.
#pragma once

#include <string>
#include <vector>

#include "Oblinor/Export.h"
#include "Oblinor/Records.h"

namespace Oblinor {

class OBLINOR_API Controller {
public:
    virtual int getDeviceConfiguration(const std::string& address, DeviceConfiguration& configuration) = 0;
    // Downloads the file that the device names for (queryKey, queryValue) into
    // `directory`; `fileName` receives the stored name. The bytes go to a
    // temporary file of this fetch's own in `directory`, so that fetches into
    // one directory never mix; a fetch that fails leaves what arrived under
    // the name "file" there. The file streams to disk at any length, but an
    // answer 200 in chunked encoding is refused ("ChunkedAnswer").
    virtual int getDeviceFile(const std::string& address, const std::string& queryKey,
                              const std::string& queryValue, const std::string& directory,
                              std::string& fileName) = 0;
    virtual int sendDeviceFile(const std::string& address, const std::string& queryKey,
                               const std::string& queryValue, const std::string& filePath,
                               const FILE_TYPE& fileType) = 0;
    virtual int setRing(const std::string& address, const bool& ring) = 0;
    virtual int setKey(const std::string& address, const int& key) = 0;
    virtual int sendRealTimeLog(const std::string& address, const std::string& logText) = 0;
    virtual int sendCustomerString(const std::string& address, const std::string& data, std::string& reply) = 0;
    virtual int setDeviceUpgrade(const std::string& address, const bool& upgrade) = 0;
    virtual int sendDeviceUpgradeProgress(const std::string& address, const int& progress) = 0;
    virtual int getCameraConfiguration(const std::string& address, CameraConfiguration& configuration) = 0;
    virtual int setCameraConfiguration(const std::string& address, const CameraConfiguration& configuration) = 0;
    virtual int getMicrophoneConfiguration(const std::string& address, MicrophoneConfiguration& configuration) = 0;
    virtual int setMicrophoneConfiguration(const std::string& address,
                                           const MicrophoneConfiguration& configuration) = 0;
    virtual int getSpeakerConfiguration(const std::string& address, SpeakerConfiguration& configuration) = 0;
    virtual int setSpeakerConfiguration(const std::string& address, const SpeakerConfiguration& configuration) = 0;
    virtual int noticeChannelJoin(const std::string& address, const CHANNEL_TYPE& channel) = 0;
    virtual int noticeChannelLeave(const std::string& address, const CHANNEL_TYPE& channel) = 0;
    virtual int setRtspServerStart(const std::string& address) = 0;
    virtual int setRtspServerStop(const std::string& address) = 0;
    virtual int sendRtspServerStatus(const std::string& address, const int& status) = 0;
    virtual int setRtspClientStart(const std::string& address, const std::string& rtspServerAddress) = 0;
    virtual int setRtspClientStop(const std::string& address) = 0;
    virtual int sendRtspClientStatus(const std::string& address, const int& status) = 0;
    virtual int getRtspServerUrl(const std::string& address, std::vector<RtspServerUrlInfo>& urls) = 0;
    virtual int setLogLevel(const std::string& address, LOG_LEVEL level) = 0;
    virtual int setLogUdpSink(const std::string& address, const std::string& host, unsigned short port) = 0;
    // Secure mode: pairs this engine with the device at `address` using the
    // device's pairing code; afterwards each trusts the other. -1 when this
    // engine is not in secure mode, the code is wrong, the device refuses
    // for now (too many failed attempts: one log line says so) or the
    // connection is intercepted. The code cannot be learnt from a recorded
    // or intercepted exchange; each attempt tests one guess.
    virtual int pairDevice(const std::string& address, const std::string& pairingCode) = 0;
    virtual ~Controller() = default;
};

class OBLINOR_API ControllerObserver {
public:
    virtual int onGetDeviceConfiguration(const std::string& address, DeviceConfiguration& configuration) = 0;
    // Names the file to serve in `filePath`; an empty path answers 400. The
    // file is opened once and read through that descriptor for the whole
    // answer: a file renamed or linked over `filePath` meanwhile is not served.
    virtual int onGetDeviceFile(const std::string& address, const std::string& queryKey,
                                const std::string& queryValue, std::string& filePath, FILE_TYPE& fileType) = 0;
    // Return 0 and set `directory` to accept the file. An upload that
    // announces more than 2^31-1 bytes is answered 413 without this call.
    virtual int onReceiveDeviceFile(const std::string& address, const std::string& queryKey,
                                    const std::string& queryValue, const std::string& fileName, const int& size,
                                    std::string& directory) = 0;
    virtual int onReceiveDeviceFileStatus(const std::string& fileName, int status) = 0;
    virtual int onSetRing(const std::string& address, const bool& ring) = 0;
    virtual int onSetKey(const std::string& address, const int& key) = 0;
    virtual int onRealTimeLog(const std::string& address, const std::string& logText) = 0;
    virtual int onCustomerString(const std::string& address, const std::string& data, std::string& reply) = 0;
    // Return 0 to answer 200 (likewise for the channel and RTSP callbacks below).
    virtual int onSetDeviceUpgrade(const std::string& address, const bool& upgrade) = 0;
    virtual int onReceiveDeviceUpgradeProgress(const std::string& address, const int& progress) = 0;
    virtual int onGetCameraConfiguration(const std::string& address, CameraConfiguration& configuration) = 0;
    virtual int onSetCameraConfiguration(const std::string& address, const CameraConfiguration& configuration) = 0;
    virtual int onGetMicrophoneConfiguration(const std::string& address, MicrophoneConfiguration& configuration) = 0;
    virtual int onSetMicrophoneConfiguration(const std::string& address,
                                             const MicrophoneConfiguration& configuration) = 0;
    virtual int onGetSpeakerConfiguration(const std::string& address, SpeakerConfiguration& configuration) = 0;
    virtual int onSetSpeakerConfiguration(const std::string& address, const SpeakerConfiguration& configuration) = 0;
    virtual int onNoticeChannelJoin(const std::string& address, const CHANNEL_TYPE& channel) = 0;
    virtual int onNoticeChannelLeave(const std::string& address, const CHANNEL_TYPE& channel) = 0;
    virtual int onSetRtspServerStart(const std::string& address) = 0;
    virtual int onSetRtspServerStop(const std::string& address) = 0;
    virtual int onReceiveRtspServerStatus(const std::string& address, const int& status) = 0;
    virtual int onSetRtspClientStart(const std::string& address, const std::string& rtspServerAddress) = 0;
    virtual int onSetRtspClientStop(const std::string& address) = 0;
    virtual int onReceiveRtspClientStatus(const std::string& address, const int& status) = 0;
    virtual int onGetRtspServerUrl(const std::string& address, std::vector<RtspServerUrlInfo>& urls) = 0;
    virtual ~ControllerObserver() = default;
};

}  // namespace Oblinor
