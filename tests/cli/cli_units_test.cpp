// The pieces of the oblinor tool: argument parsing, settings, the H.264
// reader, path confinement, checksums and log-line parsing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "Args.h"
#include "EngineSession.h"
#include "H264.h"
#include "Media.h"
#include "Paths.h"
#include "Process.h"
#include "Profile.h"
#include "Sha256.h"

using namespace oblinor;

// Both ways of giving an option a value are used: `--interface=lo` in one argument and
// `--interface eth9` in two. The option declared with the extra `true` collects its values in the
// order given. `-1` counts as positional although `-x` is refused in the Errors test, and after a
// bare `--` even `--x` is positional; the `--` itself is not kept.
TEST(CliArgs, OptionsFlagsAndPositional) {
    ArgParser parser("u", "s");
    parser.flag("json", "").option("port", "P", "").option("interface", "IF", "", true);
    std::string error;
    ASSERT_TRUE(parser.parse({"--json", "a", "--port", "5", "--interface=lo", "--interface", "eth9", "-1", "--", "--x"},
                             error))
        << error;
    EXPECT_TRUE(parser.has("json"));
    EXPECT_EQ(parser.value("port"), "5");
    EXPECT_EQ(parser.values("interface"), (std::vector<std::string>{"lo", "eth9"}));
    EXPECT_EQ(parser.positional(), (std::vector<std::string>{"a", "-1", "--x"}));
}

// Each case is one argument list with the exact message it must produce. The `P` in the
// missing-value message is the placeholder given when the option was declared, so changing either
// one changes the text the user sees.
TEST(CliArgs, Errors) {
    struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--nope"}, "unknown option --nope"},
        {{"--port"}, "option --port needs a value (P)"},
        {{"--json=1"}, "option --json takes no value"},
        {{"-x"}, "unknown option -x"},
    };
    for (const auto& c : cases) {
        // A new parser for each case keeps whatever a failed parse stored from reaching the next
        // one.
        ArgParser parser("u", "s");
        parser.flag("json", "").option("port", "P", "");
        std::string error;
        EXPECT_FALSE(parser.parse(c.args, error)) << c.args[0];
        EXPECT_EQ(error, c.error);
    }
}

// The accepted range ends exactly at 2147483647; one more is refused rather than wrapped or
// clamped. The whole text has to be a number, so `1x` and the leading space in ` 1` fail, while an
// explicit plus sign is allowed.
TEST(CliArgs, Numbers) {
    struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{"0", true, 0},   {"-1", true, -1},       {"+7", true, 7},   {"2147483647", true, INT32_MAX},
                 {"2147483648", false, 0}, {"", false, 0}, {"1x", false, 0}, {" 1", false, 0}, {"-", false, 0}};
    for (const auto& c : cases) {
        int value = 0;
        EXPECT_EQ(parseInt(c.text, value), c.ok) << c.text;
        // The number is compared only after a successful parse; what a refused parse leaves in
        // `value` is not fixed here.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    double seconds = 0;
    EXPECT_TRUE(parseSeconds("0.5", seconds));
    EXPECT_DOUBLE_EQ(seconds, 0.5);
    EXPECT_FALSE(parseSeconds("-1", seconds));
    EXPECT_FALSE(parseSeconds("1e9", seconds));
}

// A host without a port gets 9898, so `kitchen` becomes `kitchen:9898`. Ports run from 1 to 65535,
// which makes 0 and 65536 the nearest refused values. URL schemes, paths and a missing host are
// refused as well.
TEST(CliArgs, DeviceAddresses) {
    struct {
        const char* text;
        const char* address;  // null: refused
    } cases[] = {{"127.0.0.1:9000", "127.0.0.1:9000"}, {"kitchen", "kitchen:9898"}, {"host:65535", "host:65535"},
                 {"host:0", nullptr},   {"host:65536", nullptr}, {":9898", nullptr},  {"", nullptr},
                 {"https://host:1", nullptr}, {"host:1/path", nullptr}, {"host:x", nullptr}};
    for (const auto& c : cases) {
        // Starting from a marker text means that a parse which returns true without writing its
        // result fails the comparison below.
        std::string address = "unchanged";
        EXPECT_EQ(parseDeviceAddress(c.text, address), c.address != nullptr) << c.text;
        if (c.address != nullptr) {
            EXPECT_EQ(address, c.address) << c.text;
        }
    }
}

// Settings go through JSON: the default record is turned into an object, `applySettings` edits
// that object, and `fromJson` turns it back into a typed record. A key=value pair and a JSON
// object can be mixed in one call.
TEST(CliSettings, KeyValueAndJson) {
    nlohmann::json camera = toJson(Oblinor::CameraConfiguration{});
    std::string error;
    ASSERT_TRUE(applySettings(camera, {"width=1280", "codec_type=H265", R"({"hue":3,"height":720})"}, error)) << error;
    Oblinor::CameraConfiguration record;
    ASSERT_TRUE(fromJson(camera, record, error)) << error;
    EXPECT_EQ(record.width, 1280);
    EXPECT_EQ(record.height, 720);
    EXPECT_EQ(record.hue, 3);
    EXPECT_EQ(record.codec_type, "H265");
    // A field that no argument mentions keeps its default through the round trip.
    EXPECT_EQ(record.frame_rate, 30);

    nlohmann::json microphone = toJson(Oblinor::MicrophoneConfiguration{});
    ASSERT_TRUE(applySettings(microphone, {"mute=off", "volume=-3"}, error)) << error;
    // Comparing the whole dump shows that `off` became a boolean and `-3` a number, not strings,
    // and that no key was added. The order is stable because nlohmann::json sorts object keys by
    // default.
    EXPECT_EQ(microphone.dump(), R"({"mute":false,"volume":-3})");
}

// The expected type comes from the setting, not from the text. In key=value form digits are
// converted to an integer, but a JSON string `"3"` is already typed and is refused for `volume`.
// An unknown key is answered with the known ones in alphabetical order, so a new speaker setting
// changes that message.
TEST(CliSettings, Refusals) {
    struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"colour=1"}, "unknown setting \"colour\" (known: mute, sound_mode, volume)"},
        {{"volume=loud"}, "\"volume\" must be an integer"},
        {{"mute=maybe"}, "\"mute\" must be true or false"},
        {{R"({"volume":"3"})"}, "\"volume\" must be an integer"},
        {{"volume"}, "expected key=value, got \"volume\""},
        {{}, "nothing to set: give key=value pairs or a JSON object"},
    };
    for (const auto& c : cases) {
        nlohmann::json speaker = toJson(Oblinor::SpeakerConfiguration{});
        std::string error;
        EXPECT_FALSE(applySettings(speaker, c.args, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(CliProfile, LoadsAndRejects) {
    // `mkdtemp` writes the chosen name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char folder[] = "/tmp/oblinor-cli-profile-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string good = std::string(folder) + "/good.json", bad = std::string(folder) + "/bad.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before `loadProfile` reads it.
    std::ofstream(good) << R"({"device":{"type":"cam","serial_number":"S1"},"camera":{"width":640},)"
                           R"("speaker":{"mute":false},"customer_reply":"hi"})";
    std::ofstream(bad) << R"({"camera":{"width":"640"}})";
    DeviceProfile profile;
    std::string error;
    ASSERT_TRUE(loadProfile(good, profile, error)) << error;
    EXPECT_EQ(profile.device.type, "cam");
    EXPECT_EQ(profile.device.serial_number, "S1");
    EXPECT_EQ(profile.camera.width, 640);
    // The file sets only the width, so the height stays at its default of 1080: a profile
    // overrides single fields, not whole sections.
    EXPECT_EQ(profile.camera.height, 1080);
    EXPECT_FALSE(profile.speaker.mute);
    EXPECT_EQ(profile.customerReply, "hi");
    EXPECT_FALSE(loadProfile(bad, profile, error));
    // The message names the section as well as the key, since `width` alone would not say which
    // part of the profile is wrong. A substring search leaves room for other text around it.
    EXPECT_NE(error.find("camera: \"width\" must be a 32-bit integer"), std::string::npos) << error;
    EXPECT_FALSE(loadProfile(std::string(folder) + "/missing.json", profile, error));
    std::system(("rm -rf " + std::string(folder)).c_str());
}

// Builds an Annex-B stream from NAL units (header byte first), with 4-byte start codes.
static std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& nals, bool shortCodes = false) {
    std::vector<uint8_t> out;
    for (const auto& nal : nals) {
        // The start code is 00 00 01 with an optional zero in front; `shortCodes` leaves that zero
        // out and gives the 3-byte form.
        if (!shortCodes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

TEST(CliH264, FindsNalUnitsWithBothStartCodes) {
    // The units found are the half-open ranges [4,7), [10,12) and [17,19). Four zeros stand before
    // the last start code's 1: the two nearest belong to the start code, and the two before them
    // are padding that must not lengthen the second unit.
    std::vector<uint8_t> data = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 0x88};
    auto units = findNalUnits(data.data(), data.size());
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(data[units[0].begin], 0x67);
    EXPECT_EQ(units[0].end - units[0].begin, 3u);
    EXPECT_EQ(units[1].end - units[1].begin, 2u);  // trailing zeros belong to no unit
    EXPECT_EQ(data[units[2].begin], 0x65);
    EXPECT_EQ(units[2].end, data.size());
}

// A real stream from ffmpeg: 640x480, 30 frames/s, a key frame every 10 frames.
static std::vector<uint8_t> encode() {
    // `-g 10` puts key frames at 0, 10 and 20, `-bf 0` rules out B-frames, and `repeat-headers=1`
    // makes x264 write the parameter sets before each key frame. The tests below count on all
    // three. The picture comes from ffmpeg's own generator, so no input file is needed.
    ProcessResult result = runProcess(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
         "testsrc=size=640x480:rate=30", "-frames:v", "30", "-c:v", "libx264", "-preset", "ultrafast", "-profile:v",
         "baseline", "-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", "-x264-params",
         "repeat-headers=1", "-f", "h264", "pipe:1"},
        60, 64u << 20);
    // An ASSERT would not compile here, because it returns without a value and this function
    // returns a vector.
    EXPECT_TRUE(result.started && result.exitCode == 0) << result.errors;
    return result.output;
}

TEST(CliH264, SplitsARealStreamIntoAccessUnits) {
    std::vector<uint8_t> stream = encode();
    H264Stream parsed;
    std::string error;
    ASSERT_TRUE(splitAccessUnits(stream, parsed, error)) << error;
    EXPECT_EQ(parsed.units.size(), 30u);
    EXPECT_EQ(parsed.info.width, 640);
    EXPECT_EQ(parsed.info.height, 480);
    EXPECT_DOUBLE_EQ(parsed.info.frameRate, 30);
    // 66 is the H.264 profile number for Baseline, the profile asked for in `encode`.
    EXPECT_EQ(parsed.info.profile, 66);
    int keys = 0;
    for (const auto& unit : parsed.units) keys += unit.key;
    EXPECT_EQ(keys, 3);
    EXPECT_TRUE(parsed.units[0].key);
    EXPECT_TRUE(parsed.units[10].key);
    EXPECT_FALSE(parsed.units[11].key);
}

TEST(CliH264, KeyUnitsGetParameterSetsWhenTheStreamSendsThemOnce) {
    // The stream with its parameter sets only at the start.
    std::vector<uint8_t> real = encode(), once;
    // The encoder repeats the two parameter sets for three key frames, six in all. The first two,
    // one SPS and one PPS, are kept and the other four dropped.
    int parameterSets = 0;
    for (const auto& nal : findNalUnits(real.data(), real.size())) {
        // The low five bits of the header byte hold the NAL type: 7 is an SPS, 8 a PPS.
        int type = real[nal.begin] & 0x1f;
        // The counter moves only for parameter sets, because the type check comes first and
        // short-circuits; slices are copied whatever the count.
        if ((type == 7 || type == 8) && ++parameterSets > 2) continue;
        // The ranges from `findNalUnits` leave out the start codes, so each copied unit needs a
        // new one.
        once.insert(once.end(), {0, 0, 0, 1});
        once.insert(once.end(), real.begin() + nal.begin, real.begin() + nal.end);
    }
    H264Stream parsed;
    std::string error;
    ASSERT_TRUE(splitAccessUnits(once, parsed, error)) << error;
    ASSERT_EQ(parsed.units.size(), 30u);
    // Unit 0 has its parameter sets from the stream itself. Units 10 and 20 can have them only if
    // `splitAccessUnits` put them in, which lets a decoder start at any of these key frames.
    for (size_t i : {size_t(0), size_t(10), size_t(20)}) {
        const auto& data = parsed.units[i].data;
        auto nals = findNalUnits(data.data(), data.size());
        bool sps = false, pps = false;
        for (const auto& nal : nals) {
            sps = sps || (data[nal.begin] & 0x1f) == 7;
            pps = pps || (data[nal.begin] & 0x1f) == 8;
        }
        EXPECT_TRUE(sps && pps) << "unit " << i;
    }
}

TEST(CliH264, GroupsSlicesAndRejectsNonVideo) {
    // The parameter sets of a real stream, then hand-made pictures: an IDR in
    // one slice, then a picture in two slices (the second one does not start
    // at macroblock 0, so it belongs to the same picture).
    std::vector<uint8_t> real = encode();
    std::vector<uint8_t> sps, pps;
    for (const auto& nal : findNalUnits(real.data(), real.size())) {
        int type = real[nal.begin] & 0x1f;
        // Only the first set of each kind is kept; the encoder repeats them later in the stream.
        if (type == 7 && sps.empty()) sps.assign(real.begin() + nal.begin, real.begin() + nal.end);
        if (type == 8 && pps.empty()) pps.assign(real.begin() + nal.begin, real.begin() + nal.end);
    }
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());
    // 0x65 is an IDR slice and 0x41 a non-IDR one. The next byte starts with the slice's first
    // macroblock in Exp-Golomb code: 0x88 and 0x9a begin with a 1 bit, meaning 0, while 0x12
    // begins 0001001, meaning 8. The last slice starts at 0 again, so it opens a third picture
    // although no delimiter stands before it.
    std::vector<uint8_t> stream = annexB({{0x09, 0xf0}, sps, pps, {0x65, 0x88, 0x84}, {0x09, 0xf0}, {0x41, 0x9a, 0x01},
                                          {0x41, 0x12, 0x02}, {0x41, 0x9a, 0x03}},
                                         true);
    H264Stream parsed;
    std::string error;
    ASSERT_TRUE(splitAccessUnits(stream, parsed, error)) << error;
    ASSERT_EQ(parsed.units.size(), 3u);
    EXPECT_TRUE(parsed.units[0].key);
    EXPECT_FALSE(parsed.units[1].key);
    EXPECT_EQ(findNalUnits(parsed.units[1].data.data(), parsed.units[1].data.size()).size(), 3u);  // AUD + 2 slices
    EXPECT_EQ(parsed.info.width, 640);
    EXPECT_EQ(parsed.info.height, 480);

    std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
    // Plain text holds no start code, so there is no unit to split and the call has to fail.
    EXPECT_FALSE(splitAccessUnits(text, parsed, error));
}

// Builds a served folder, `root`, inside a scratch folder, `base`, that also holds a file which
// must stay out of reach. Three links cover the ways a name can lead elsewhere: `escape` to the
// outside file, `up` to the folder above, and `inside-link` to a target that stays inside.
class CliPaths : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/oblinor-cli-paths-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The base is made canonical because the temporary folder may itself lie behind a link;
        // the prefix check on resolved paths would then fail for files that are inside.
        base = canonicalDirectory(pattern);
        root = base + "/files";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        std::ofstream(root + "/a.txt") << "a";
        std::ofstream(root + "/sub/b.txt") << "b";
        std::ofstream(base + "/secret.txt") << "secret";
        symlink((base + "/secret.txt").c_str(), (root + "/escape").c_str());
        // A relative link target is resolved from the folder holding the link, so this one leads
        // to `root/sub/b.txt`.
        symlink("sub/b.txt", (root + "/inside-link").c_str());
        symlink(base.c_str(), (root + "/up").c_str());
    }
    // `rm -rf` removes links without following them, so `up` does not lead it back into the base
    // folder.
    void TearDown() override { std::system(("rm -rf " + base).c_str()); }
    std::string base, root;
};

// Names are judged by where they end up, not by how they look: `./sub/../a.txt` and `inside-link`
// pass, while `up/secret.txt` fails though it contains no `..`. The folder itself, `.`, counts as
// outside because a result must lie below the root.
TEST_F(CliPaths, ResolvesOnlyRegularFilesInside) {
    struct {
        const char* name;
        bool ok;
        const char* why;
    } cases[] = {
        {"a.txt", true, ""},
        {"sub/b.txt", true, ""},
        {"./sub/../a.txt", true, ""},
        {"inside-link", true, ""},
        {"../secret.txt", false, "outside the served folder"},
        {"sub/../../secret.txt", false, "outside the served folder"},
        {"escape", false, "outside the served folder"},
        {"up/secret.txt", false, "outside the served folder"},
        {"/etc/passwd", false, "absolute path refused"},
        {"", false, "empty file name"},
        {"sub", false, "not a regular file"},
        {".", false, "outside the served folder"},
        {"missing", false, "no such file"},
    };
    for (const auto& c : cases) {
        std::string why;
        std::string path = resolveInside(root, c.name, why);
        EXPECT_EQ(!path.empty(), c.ok) << c.name << " -> " << path;
        if (!c.ok) {
            EXPECT_EQ(why, c.why) << c.name;
        }
        if (c.ok) {
            // The slash is part of the compared prefix; without it, a sibling folder such as
            // `files2` would match too.
            EXPECT_EQ(path.compare(0, root.size() + 1, root + "/"), 0) << c.name;
        }
    }
    std::string why;
    // An empty root means that no folder is served, so even a plain name is refused.
    EXPECT_TRUE(resolveInside("", "a.txt", why).empty());
}

// Writing is stricter than reading: the name must be a single component, so `x/y` is refused. The
// file need not exist yet, an existing regular file is accepted, and a link or a folder is
// refused.
TEST_F(CliPaths, WritesOnlyPlainNamesThatAreNotLinks) {
    struct {
        const char* name;
        bool ok;
    } cases[] = {{"new.bin", true}, {"a.txt", true}, {"escape", false}, {"sub", false},
                 {"..", false},     {".", false},    {"x/y", false},    {"", false}};
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(writableInside(root, c.name, why), c.ok) << c.name << ": " << why;
    }
}

// The 56-byte input matters for padding: with the marker byte and the 8-byte length it needs 65
// bytes, one more than a block, so a second block is required.
TEST(CliSha256, KnownDigests) {
    struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        Sha256 digest;
        // Feed in uneven pieces to cross block boundaries.
        size_t at = 0, piece = 1;
        while (at < c.input.size()) {
            size_t n = std::min(piece, c.input.size() - at);
            digest.update(c.input.data() + at, n);
            at += n;
            // The pieces grow as 1, 4, 13, 40, 121 and so on. In the long input the first four end
            // at byte 58, so the fifth runs across the 64-byte boundary with a partly filled block
            // waiting.
            piece = piece * 3 + 1;
        }
        EXPECT_EQ(digest.hex(), c.digest) << c.input.substr(0, 10);
    }
}

// A file written in pieces and then renamed, as a download lands: the
// digest that followed it equals the digest of the finished file; when the
// final name is another file, that file's digest is reported.
TEST(CliSha256, FollowsAFileWhileItIsWritten) {
    char pattern[] = "/tmp/oblinor-cli-digest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string part = dir + "/.oblinor-1.part", done = dir + "/done.bin", other = dir + "/other.bin";
    std::string contents;
    // The `i / 251` term shifts the pattern as it goes; `i * 7` alone would repeat every 256 bytes
    // and could hide a block read twice or from the wrong offset.
    for (int i = 0; i < 300000; ++i) contents += static_cast<char>(i * 7 + i / 251);
    std::ofstream(other) << "something else";
    for (bool renamedToOther : {false, true}) {
        // Atomic because the digest may call the path callback from another thread. It is declared
        // before the digest, so it outlives the callback that refers to it.
        std::atomic<bool> exists{false};
        // An empty path tells the digest that there is no file to follow yet.
        GrowingFileDigest digest([&] { return exists ? part : std::string(); });
        {
            std::ofstream out(part, std::ios::binary);
            exists = true;
            // 300000 bytes go out as four pieces of 70001 and a last one of 19996, so the pieces
            // do not line up with hash blocks.
            for (size_t at = 0; at < contents.size(); at += 70001) {
                out.write(contents.data() + at, static_cast<std::streamsize>(std::min<size_t>(70001, contents.size() - at)));
                // The flush makes the piece visible to a reader, and the pause gives the digest
                // time to read a file that is still growing.
                out.flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }
        // A rename keeps the same file behind the new name, so what has been hashed so far still
        // holds for `done.bin`.
        ASSERT_EQ(::rename(part.c_str(), done.c_str()), 0);
        // In the second round the final name is a different file, so the digest gathered while
        // following must be given up and `other.bin` hashed instead.
        const std::string finalPath = renamedToOther ? other : done;
        EXPECT_EQ(digest.finish(finalPath), sha256File(finalPath)) << renamedToOther;
    }
    EXPECT_EQ(sha256File(done).size(), 64u);
    {
        GrowingFileDigest nothing([] { return std::string(); });
        EXPECT_EQ(nothing.finish(""), "");  // a failed transfer: no file, no digest
    }
    std::system(("rm -rf " + dir).c_str());
}

// Every queued job is reported, in order, by the time stop() returns; an
// unreadable file reports an empty digest.
TEST(CliSha256, DigestWorkerReportsEveryJobBeforeStopReturns) {
    char pattern[] = "/tmp/oblinor-cli-digest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string file = std::string(pattern) + "/abc";
    std::ofstream(file) << "abc";
    std::vector<std::string> digests;  // written only by the worker's thread until stop() joins it
    {
        DigestWorker worker;
        // Opening the file anew for each job gives each descriptor its own read position; a shared
        // one would leave later jobs at the end of the file.
        for (int i = 0; i < 3; ++i)
            worker.add(::open(file.c_str(), O_RDONLY), [&](const std::string& d) { digests.push_back(d); });
        // -1 is what a failed `open` returns. The job still has to be reported, in its place after
        // the others.
        worker.add(-1, [&](const std::string& d) { digests.push_back(d.empty() ? "empty" : d); });
        // The vector may be read below only because the worker has finished by then; it has no
        // lock of its own.
        worker.stop();
    }
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(digests, (std::vector<std::string>{abc, abc, abc, "empty"}));
    std::system(("rm -rf " + std::string(pattern)).c_str());
}

TEST(CliRetire, KeepsAnObserverExactlyUntilItsCallerIsGone) {
    // The count is shared by the whole process, so the checks are made relative to its value at
    // the start.
    const std::size_t before = EngineSession::retiredCount();
    auto caller = std::make_shared<int>(1);
    auto observer = std::make_shared<int>(2);
    std::weak_ptr<int> watched = observer;
    // The observer is moved in, leaving the test with just a weak pointer to it, while the test
    // keeps its own reference to the caller. The observer can therefore stay alive only through
    // the retired list.
    EngineSession::retire(std::move(observer), caller);
    EXPECT_FALSE(watched.expired()) << "freed while its caller lives";
    EXPECT_EQ(EngineSession::retiredCount(), before + 1);

    // A caller that a library thread holds and then lets go.
    auto busy = std::make_shared<int>(3);
    auto second = std::make_shared<int>(4);
    std::weak_ptr<int> secondWatched = second;
    EngineSession::retire(std::move(second), busy);
    // The thread takes over the last strong reference, and the lambda must be `mutable` to reset
    // what it captured. Joining before the sweep below ensures that the reference is gone by then.
    std::thread libraryThread([held = std::move(busy)]() mutable { held.reset(); });
    libraryThread.join();

    // This was the last strong reference, so the retired list cannot be holding the caller
    // strongly; if it did, the observer would never be released.
    caller.reset();
    // Entries are freed during a call to `retire`, not when the caller dies. A null observer adds
    // no entry, so the count returns to its starting value.
    EngineSession::retire(nullptr, {});  // only frees
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(secondWatched.expired());
    EXPECT_EQ(EngineSession::retiredCount(), before);
}

TEST(CliLogLines, SplitsLevelAndMessage) {
    int level = 0;
    std::string message;
    // The two literals join without a space, which is why the expected message reads
    // `error:Connection`. Time, level, component and the trailing source position are cut off, and
    // `ERROR` becomes level 2.
    ASSERT_TRUE(parseLogLine("2026-12-20 23:07:19.123 ERROR Oblinor.ControllerImpl: 127.0.0.1:9 setRing error:"
                             "Connection (src/ControllerImpl:88)",
                             level, message));
    EXPECT_EQ(level, 2);
    EXPECT_EQ(message, "127.0.0.1:9 setRing error:Connection");
    // A level without a name is written as L and its number, and that number is returned.
    ASSERT_TRUE(parseLogLine("2026-12-20 23:07:19.123 L7 T: m (f:1)", level, message));
    EXPECT_EQ(level, 7);
    EXPECT_FALSE(parseLogLine("garbage", level, message));
}

TEST(CliMedia, ToneIsBigEndianAndContinuous) {
    // 960 frames of two 16-bit channels take 4 bytes each, 3840 bytes in all, or 20 ms at 48000
    // Hz.
    std::vector<uint8_t> chunk(960 * 4);
    uint64_t index = 0;
    fillTone(chunk, 48000, 2, index);
    // The index advances by frames, not bytes or samples, so the next call continues the wave
    // where this one stopped.
    EXPECT_EQ(index, 960u);
    EXPECT_EQ(chunk[0], 0);
    EXPECT_EQ(chunk[1], 0);  // sin(0)
    // Both channels carry the same sample.
    EXPECT_EQ(chunk[400], chunk[402]);
    EXPECT_EQ(chunk[401], chunk[403]);
    // One period is 48000 / 440, about 109.1 frames, so a quarter is about 27.3 and frame 27 lies
    // close to the peak of 0.2 * 32767, about 6553. The high byte comes first.
    int16_t sample = static_cast<int16_t>((chunk[4 * 27] << 8) | chunk[4 * 27 + 1]);  // a quarter period of 440 Hz
    EXPECT_NEAR(sample, 0.2 * 32767, 40);
}

TEST(CliMedia, TestPatternIsFourSecondsOfVideoWithAKeyFrameEachSecond) {
    VideoSource pattern;
    std::string error;
    ASSERT_TRUE(makeTestPattern(pattern, error)) << error;
    // Four seconds at 30 frames a second give 120 units.
    EXPECT_EQ(pattern.stream.units.size(), 120u);
    int keys = 0;
    for (const auto& unit : pattern.stream.units) keys += unit.key;
    EXPECT_EQ(keys, 4);
    Oblinor::VideoStreamConfiguration config = videoConfiguration(pattern);
    EXPECT_EQ(config.width, 640);
    EXPECT_EQ(config.height, 480);
    EXPECT_EQ(config.frameRate, 30);
    // The bit rate depends on how the encoder compressed the picture, so only its sign is checked.
    EXPECT_GT(config.kBitrate, 0);
}

TEST(CliProcess, ExitCodesOutputAndDeadline) {
    // Output and errors are collected separately, and a nonzero exit code is a normal result: the
    // program did start.
    ProcessResult echo = runProcess({"sh", "-c", "printf out; printf err >&2; exit 3"}, 10, 1024);
    EXPECT_TRUE(echo.started);
    EXPECT_EQ(echo.exitCode, 3);
    EXPECT_EQ(std::string(echo.output.begin(), echo.output.end()), "out");
    EXPECT_EQ(echo.errors, "err");

    auto start = std::chrono::steady_clock::now();
    ProcessResult slow = runProcess({"sleep", "30"}, 0.2, 1024);
    EXPECT_TRUE(slow.timedOut);
    EXPECT_EQ(slow.exitCode, -1);  // killed, and reaped
    // The sleep would take 30 seconds, so returning within 5 shows that the child was stopped at
    // the deadline and not waited out. The wide margin allows for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    ProcessResult missing = runProcess({"oblinor-no-such-program"}, 1, 1024);
    // A program that cannot be found is reported as not started, which callers can tell apart from
    // one that ran and failed.
    EXPECT_FALSE(missing.started);
}
