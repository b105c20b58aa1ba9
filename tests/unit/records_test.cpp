// Record defaults and value semantics of the public interface.
#include <gtest/gtest.h>

#include "Oblinor/Records.h"
#include "Quarnel/Session.h"

using namespace Oblinor;

// Builds the public records with no arguments and compares their fields with tables of expected
// defaults, one for numbers and one for texts. Two further tests hold the companion library's
// stream records to the same defaults as the public ones, and check that enums keep numbers cast
// into them and that copies are independent. Programs that leave a field unset rely on these
// values, so a changed default shows up here under the name of its field.
TEST(Records, DefaultsMatchTheInterface) {
    // A const object without an initializer compiles only if the type gives its members values,
    // through a constructor or member initializers. A plain field left without one would therefore
    // stop the build here.
    const EngineConfiguration engine;
    const CameraConfiguration camera;
    const MicrophoneConfiguration microphone;
    const SpeakerConfiguration speaker;
    const RtspServerUrlInfo url;
    const Device device;
    const DeviceConfiguration deviceConfiguration;

    // Flags, sizes and numbers are all widened to long long so that one table can hold them. A
    // flag that is on counts as 1: microphone.mute with 1 means muted by default.
    struct Row {
        const char* field;
        long long actual;
        long long expected;
    } rows[] = {
        {"engine.enableBeingControlled", engine.enableBeingControlled, 1},
        {"engine.enableBeingSearched", engine.enableBeingSearched, 1},
        {"engine.enableSearch", engine.enableSearch, 1},
        {"engine.controlPort", engine.controlPort, 9898},
        {"engine.networkInterfaceNames.size", static_cast<long long>(engine.networkInterfaceNames.size()), 0},
        {"engine.log.logOut", engine.log.logOut, 0},
        {"engine.log.level", engine.log.level, 4},
        {"engine.info.abilityType", engine.info.abilityType, 1},
        {"camera.width", camera.width, 1920},
        {"camera.height", camera.height, 1080},
        {"camera.frame_rate", camera.frame_rate, 30},
        {"camera.preset_position", camera.preset_position, -1},
        {"camera.white_balance", camera.white_balance, 0},
        {"camera.sharpness", camera.sharpness, 0},
        {"camera.brightness", camera.brightness, 0},
        {"camera.hue", camera.hue, 0},
        {"camera.saturation", camera.saturation, 0},
        {"microphone.mute", microphone.mute, 1},
        {"microphone.volume", microphone.volume, 0},
        {"speaker.mute", speaker.mute, 1},
        {"speaker.volume", speaker.volume, 0},
        {"speaker.sound_mode", speaker.sound_mode, 0},
        {"url.audioEnable", url.audioEnable, 0},
        {"url.videoEnable", url.videoEnable, 0},
        {"url.audioConfig.bigEndian", url.audioConfig.bigEndian, 1},
        {"url.audioConfig.sampleRate", url.audioConfig.sampleRate, 48000},
        {"url.audioConfig.channel", url.audioConfig.channel, 2},
        {"url.audioConfig.depth", url.audioConfig.depth, 16},
        {"url.videoConfig.width", url.videoConfig.width, 1920},
        {"url.videoConfig.height", url.videoConfig.height, 1080},
        {"url.videoConfig.frameRate", url.videoConfig.frameRate, 30},
        {"url.videoConfig.kBitrate", url.videoConfig.kBitrate, 4000},
        {"device.info.abilityType", device.info.abilityType, 1},
    };
    // EXPECT lets the loop go on after a mismatch, so one run lists all the fields that differ,
    // each by name.
    for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.field;

    // Texts need a table of their own. Both columns are std::string, so the comparison is by
    // content and not by pointer.
    struct TextRow {
        const char* field;
        std::string actual;
        std::string expected;
    } texts[] = {
        {"engine.log.logPath", engine.log.logPath, ""},
        {"engine.log.logName", engine.log.logName, ""},
        {"engine.info.name", engine.info.name, ""},
        {"engine.info.os", engine.info.os, ""},
        {"engine.info.cpu", engine.info.cpu, ""},
        {"engine.info.describe", engine.info.describe, ""},
        {"camera.codec_type", camera.codec_type, "H264"},
        {"url.url", url.url, ""},
        {"url.audioConfig.codec", url.audioConfig.codec, "L16"},
        {"url.videoConfig.codec", url.videoConfig.codec, "H264"},
        {"device.uuid", device.uuid, ""},
        {"device.address", device.address, ""},
        {"device.version", device.version, ""},
        {"deviceConfiguration.type", deviceConfiguration.type, ""},
        {"deviceConfiguration.serial_number", deviceConfiguration.serial_number, ""},
    };
    for (const TextRow& row : texts) EXPECT_EQ(row.actual, row.expected) << row.field;
}

// The two libraries declare these records separately, so nothing but this test ties their defaults
// together. Fields are compared with each other and not with literals: a default changed on both
// sides passes here, one changed on a single side fails.
TEST(Records, CompanionStreamRecordsMirrorThePublicOnes) {
    const Quarnel::AudioStreamConfiguration audio;
    const AudioStreamConfiguration publicAudio;
    EXPECT_EQ(audio.bigEndian, publicAudio.bigEndian);
    EXPECT_EQ(audio.sampleRate, publicAudio.sampleRate);
    EXPECT_EQ(audio.channel, publicAudio.channel);
    EXPECT_EQ(audio.depth, publicAudio.depth);
    EXPECT_EQ(audio.codec, publicAudio.codec);
    const Quarnel::VideoStreamConfiguration video;
    const VideoStreamConfiguration publicVideo;
    EXPECT_EQ(video.width, publicVideo.width);
    EXPECT_EQ(video.height, publicVideo.height);
    EXPECT_EQ(video.frameRate, publicVideo.frameRate);
    EXPECT_EQ(video.kBitrate, publicVideo.kBitrate);
    EXPECT_EQ(video.codec, publicVideo.codec);
    const Quarnel::RtspServerSessionConfiguration server;
    // 554 is the registered port of RTSP.
    EXPECT_EQ(server.port, 554);
    const Quarnel::RtspClientSessionConfiguration client;
    EXPECT_FALSE(client.flag);
}

TEST(Records, EnumsCarryAnyNumberAndCopiesAreDeep) {
    // The cast must keep the number as it is. An enum stored in one unsigned byte, for example,
    // would give back 255 instead of -1.
    const CHANNEL_TYPE channel = static_cast<CHANNEL_TYPE>(-1);
    const FILE_TYPE file = static_cast<FILE_TYPE>(9);
    const LOG_LEVEL level = static_cast<LOG_LEVEL>(9);
    // Copying the enum must carry the odd number along as well, not just the cast.
    CHANNEL_TYPE channelCopy = channel;
    EXPECT_EQ(static_cast<int>(channelCopy), -1);
    EXPECT_EQ(static_cast<int>(file), 9);
    EXPECT_EQ(static_cast<int>(level), 9);

    Device original;
    original.info.name = "kitchen";
    // Changing the copy's name must leave the original at "kitchen"; shared text would turn both
    // into "hall".
    Device copy = original;
    copy.info.name = "hall";
    EXPECT_EQ(original.info.name, "kitchen");
    // After the move only `moved` is read, since a moved-from string is valid but its content is
    // unspecified.
    Device moved = std::move(copy);
    EXPECT_EQ(moved.info.name, "hall");
}
