// Descriptions of one audio and one video stream of an RTSP session, and the
// TLS identity a session may run under.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace Quarnel {

struct AudioStreamConfiguration {
    bool bigEndian = true;
    int sampleRate = 48000;
    int channel = 2;
    int depth = 16;
    std::string codec = "L16";    // "L16" or "L24"

    AudioStreamConfiguration() = default;
    AudioStreamConfiguration(bool bigEndian, int sampleRate, int channel, int depth, std::string codec)
        : bigEndian(bigEndian), sampleRate(sampleRate), channel(channel), depth(depth), codec(std::move(codec)) {}
};

struct VideoStreamConfiguration {
    int width = 1920;
    int height = 1080;
    int frameRate = 30;
    int kBitrate = 4000;
    std::string codec = "H264";   // "H264", "H265" or "MJPEG"

    VideoStreamConfiguration() = default;
    VideoStreamConfiguration(int width, int height, int frameRate, int kBitrate, std::string codec)
        : width(width), height(height), frameRate(frameRate), kBitrate(kBitrate), codec(std::move(codec)) {}
};

// The identity of an RTSP session over TLS (rtsps://): our certificate and
// its key, and which peers we deal with. A fingerprint is the SHA-256 of a
// certificate's DER encoding, 64 lowercase hexadecimal characters.
struct TlsIdentity {            // empty certificatePem: plain RTSP as today
    std::string certificatePem;
    std::string privateKeyPem;
    // Whether the peer presenting the certificate with this fingerprint is served / trusted.
    // Called on the session's threads; must be thread-safe; null trusts nobody.
    std::function<bool(const std::string& fingerprint)> trustPeer;
};

}  // namespace Quarnel
