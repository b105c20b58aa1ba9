// The plain value records and enumerations that the Oblinor interface exchanges.
// Every record is a value type: default construction gives the defaults below,
// copy and move copy or move every field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Oblinor {

// Codec names used by the defaults. Nothing in the library checks a codec text.
namespace Codec {
inline constexpr const char* L16 = "L16";
inline constexpr const char* L24 = "L24";
inline constexpr const char* H264 = "H264";
inline constexpr const char* MJPEG = "MJPEG";
}  // namespace Codec

// The same set with H.265 added.
namespace CodecEx {
inline constexpr const char* L16 = "L16";
inline constexpr const char* L24 = "L24";
inline constexpr const char* H264 = "H264";
inline constexpr const char* H265 = "H265";
inline constexpr const char* MJPEG = "MJPEG";
}  // namespace CodecEx

// Severity of a log line and the logger's threshold; smaller is more severe.
// Numbers outside the listed ones are passed on unchanged.
enum LOG_LEVEL : int {
    LOG_LEVEL_ERROR = 2,
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_INFO = 4,
    LOG_LEVEL_DEBUG = 5,
};

// Kind of channel in a join or leave notice; the library never inspects it.
enum CHANNEL_TYPE : int {};

// Kind of a transferred file; the library never inspects it.
enum FILE_TYPE : int {};

struct LogConfiguration {
    bool logOut = false;          // forward every log line to EngineObserver::onLog
    LOG_LEVEL level = LOG_LEVEL_INFO;
    std::string logPath;          // directory of the log file
    std::string logName;          // file name of the log file
};

struct DeviceInformation {
    int abilityType = 1;
    std::string name;             // advertised as the service instance name
    std::string os;
    std::string cpu;
    std::string describe;
};

// Secure mode, off while stateDirectory is empty (then nothing below applies
// and the engine speaks the plain protocol). With it set:
// - the engine's identity is a key pair and a self-signed certificate, made
//   on first use and kept in stateDirectory with the peers it trusts (files
//   of mode 0600); its fingerprint (SHA-256 of the certificate, 64 lowercase
//   hex characters) is advertised in the device's TXT record;
// - the control server speaks only TLS 1.3 and serves only peers that present
//   a trusted certificate (others get 403), apart from pairing;
// - a Controller speaks only TLS and only to devices whose certificate is
//   trusted; the RTSP server serves rtsps:// only, to trusted peers, and the
//   RTSP client accepts only trusted servers;
// - pairing (Controller::pairDevice with the device's pairing code) makes the
//   two engines trust each other. The code is pairingCode when set (a code
//   of your own should be long enough for its purpose), otherwise 9 random
//   digits made at each initialize ("123-456-789", see
//   Engine::getSecureIdentity). Dashes and spaces in a code are ignored.
struct SecurityConfiguration {
    std::string stateDirectory;
    std::string pairingCode;
};

struct EngineConfiguration {
    bool enableBeingControlled = true;   // run the control server
    bool enableBeingSearched = true;     // advertise over multicast DNS
    bool enableSearch = true;            // browse for other devices
    int controlPort = 9898;
    // One multicast-DNS service per name. Empty means every suitable interface,
    // which reaches the real network: name "lo" to stay on this host.
    std::vector<std::string> networkInterfaceNames;
    LogConfiguration log;
    DeviceInformation info;
    SecurityConfiguration security;
};

struct Device {
    std::string uuid;             // the remote engine instance
    std::string address;          // "host:port" of its control server
    std::string version;
    DeviceInformation info;
    bool secure = false;          // it is in secure mode: control it over TLS after pairing
    std::string fingerprint;      // its certificate's fingerprint (secure devices only)
};

// A peer this engine trusts after pairing, in either direction.
struct Pairing {
    std::string fingerprint;      // the peer's certificate fingerprint
    std::string address;          // where it was when paired: a device's "host:port", a controller's IP
    int64_t pairedAt = 0;         // seconds since 1970-01-01 UTC
};

struct DeviceConfiguration {
    std::string type;
    std::string version;
    std::string mac;
    std::string serial_number;
};

struct CameraConfiguration {
    int width = 1920;
    int height = 1080;
    int frame_rate = 30;
    int preset_position = -1;
    int white_balance = 0;
    int sharpness = 0;
    int brightness = 0;
    int hue = 0;
    int saturation = 0;
    std::string codec_type = Codec::H264;
};

struct MicrophoneConfiguration {
    bool mute = true;
    int volume = 0;
};

struct SpeakerConfiguration {
    bool mute = true;
    int volume = 0;
    int sound_mode = 0;
};

struct AudioStreamConfiguration {
    bool bigEndian = true;
    int sampleRate = 48000;
    int channel = 2;
    int depth = 16;               // bits per sample
    std::string codec = Codec::L16;
};

struct VideoStreamConfiguration {
    int width = 1920;
    int height = 1080;
    int frameRate = 30;
    int kBitrate = 4000;          // kbit/s
    std::string codec = Codec::H264;
};

struct RtspServerUrlInfo {
    std::string url;
    bool audioEnable = false;
    bool videoEnable = false;
    AudioStreamConfiguration audioConfig;
    VideoStreamConfiguration videoConfig;
};

}  // namespace Oblinor
