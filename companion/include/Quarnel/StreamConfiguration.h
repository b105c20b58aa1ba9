// Descriptions of one audio and one video stream of an RTSP session.
#pragma once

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

}  // namespace Quarnel
