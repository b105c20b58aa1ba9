// The wire format shared by the control server and the controller: parameter
// lists, number parsing, device addresses and the JSON codecs.
#include <gtest/gtest.h>

#include "control/FileTransfer.h"
#include "control/JsonCodec.h"
#include "control/Parameters.h"

using namespace Oblinor;
using namespace Oblinor::wire;

TEST(WireFormat, NumbersParseLikeStrtolIntoInt) {
    // Parsing is in base ten and stops at the first character that does not fit, so "0x12" gives 0
    // and "12abc" gives 12. The lowest int is written as a subtraction because 2147483648 does not
    // fit an int before the minus sign is applied.
    const struct {
        const char* text;
        NumberStatus status;
        int value;
    } cases[] = {
        {"42", NumberStatus::Ok, 42},
        {"-1", NumberStatus::Ok, -1},
        {"+7", NumberStatus::Ok, 7},
        {"  \t12", NumberStatus::Ok, 12},
        {"12abc", NumberStatus::Ok, 12},
        {"0x12", NumberStatus::Ok, 0},
        {"2147483647", NumberStatus::Ok, 2147483647},
        {"-2147483648", NumberStatus::Ok, -2147483647 - 1},
        {"2147483648", NumberStatus::OutOfRange, 99},
        {"-2147483649", NumberStatus::OutOfRange, 99},
        {"99999999999999999999999", NumberStatus::OutOfRange, 99},
        {"", NumberStatus::InvalidArgument, 99},
        {"abc", NumberStatus::InvalidArgument, 99},
        {"-", NumberStatus::InvalidArgument, 99},
        {" - 1", NumberStatus::InvalidArgument, 99},
    };
    for (const auto& row : cases) {
        // 99 marks an untouched output: the failing rows expect it back, so parseInt must write
        // only on success.
        int value = 99;
        EXPECT_EQ(parseInt(row.text, value), row.status) << row.text;
        EXPECT_EQ(value, row.value) << row.text;
    }
    int64_t big = 0;
    EXPECT_EQ(parseInt64("9223372036854775807", big), NumberStatus::Ok);
    EXPECT_EQ(big, INT64_MAX);
    // One above INT64_MAX, the first value that no longer fits.
    EXPECT_EQ(parseInt64("9223372036854775808", big), NumberStatus::OutOfRange);
    EXPECT_STREQ(numberFailureText(NumberStatus::OutOfRange), "out_of_range");
    EXPECT_STREQ(numberFailureText(NumberStatus::InvalidArgument), "invalid_argument");
}

TEST(WireFormat, ParametersAreOrderedByNameKeepingArrivalOrder) {
    // The query and the form body end up in one list, with the query first. Thus key=2 stands
    // before key=1 although names are sorted. Escapes and plus signs are decoded, "a=" and "flag"
    // both get an empty value, and the entry with an empty name is dropped.
    const ParameterList list =
        collectParameters("/v1/device?ring=1&key=2&b%20c=x%2By+z", kFormContentType, "key=1&a=&=skipped&flag");
    const std::vector<Parameter> expected{{"a", ""},    {"b c", "x+y z"}, {"flag", ""},
                                          {"key", "2"}, {"key", "1"},     {"ring", "1"}};
    EXPECT_EQ(list.items(), expected);
    ASSERT_NE(list.find("key"), nullptr);
    // With equal names find gives the first to arrive, so here the query wins over the body.
    EXPECT_EQ(list.find("key")->second, "2");
    EXPECT_EQ(list.find("none"), nullptr);
    EXPECT_TRUE(collectParameters("/p", "application/json", "a=1").empty()) << "only a form body has parameters";
    // Broken escapes are kept as text: zz is not hexadecimal, and %4 lacks its second digit.
    EXPECT_EQ(collectParameters("/p?x=%zz%4", "", "").items(), (std::vector<Parameter>{{"x", "%zz%4"}}));
}

TEST(WireFormat, DeviceAddresses) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:9898", true, "127.0.0.1", 9898},
        {"http://127.0.0.1:80", true, "127.0.0.1", 80},
        {"localhost", true, "localhost", 80},
        {"[::1]:9898", true, "::1", 9898},
        {"[fe80::1%lo]:1", true, "fe80::1%lo", 1},
        {"https://127.0.0.1:9898", false, "", 0},
        {"HTTP://127.0.0.1", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:80/path", false, "", 0},
        {"[::1", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& row : cases) {
        DeviceAddress address;
        std::string error;
        EXPECT_EQ(parseDeviceAddress(row.text, address, error), row.ok) << row.text << " " << error;
        // Host and port are compared only on success; a refused address has to come with a reason
        // instead.
        if (row.ok) {
            EXPECT_EQ(address.host, row.host) << row.text;
            EXPECT_EQ(address.port, row.port) << row.text;
        } else {
            EXPECT_FALSE(error.empty()) << row.text;
        }
    }
}

TEST(WireFormat, WritersAreCompactInNameOrder) {
    std::string text;
    std::string error;
    const struct {
        Json value;
        const char* expected;
    } cases[] = {
        {toJson(MicrophoneConfiguration{false, 7}), "{\"mute\":false,\"volume\":7}"},
        {toJson(SpeakerConfiguration{}), "{\"mute\":true,\"sound_mode\":0,\"volume\":0}"},
        {toJson(DeviceConfiguration{"t", "v", "m", "s"}),
         "{\"mac\":\"m\",\"serial_number\":\"s\",\"type\":\"t\",\"version\":\"v\"}"},
        {channelNoticeToJson(static_cast<CHANNEL_TYPE>(7)), "{\"type\":7}"},
        {rtspClientStartToJson("rtsp://h/x"), "{\"rtsp_server_address\":\"rtsp://h/x\"}"},
        {customerStringToJson("a\"b"), "{\"data\":\"a\\\"b\"}"},
        {realTimeLogToJson("l"), "{\"log\":\"l\"}"},
        {logSinkToJson({"h", 65535}), "{\"port\":65535,\"server\":\"h\"}"},
        {rtspUrlListToJson({}), "{\"rtsp\":[]}"},
    };
    for (const auto& row : cases) {
        // All rows share one text, so the comparison holds only if serialize replaces the old
        // content and does not append to it.
        ASSERT_TRUE(serialize(row.value, text, error)) << error;
        EXPECT_EQ(text, row.expected);
    }
    // Only the audio flag is set, so audio_stream appears with its default values and video_stream
    // is left out, while both enable flags are still written.
    RtspServerUrlInfo audioOnly;
    audioOnly.url = "u";
    audioOnly.audioEnable = true;
    ASSERT_TRUE(serialize(toJson(audioOnly), text, error));
    EXPECT_EQ(text,
              "{\"audio_enable\":true,\"audio_stream\":{\"big_endian\":true,\"channel\":2,\"codec\":\"L16\","
              "\"depth\":16,\"sample_rate\":48000},\"url\":\"u\",\"video_enable\":false}");
    // The byte ff cannot occur in UTF-8, so serialize has to return false with a reason, not let
    // the failure escape as an exception.
    EXPECT_FALSE(serialize(customerStringToJson("\xff"), text, error));
    EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;
}

TEST(WireFormat, ReadersTakeOnlyMembersOfTheirType) {
    Json body;
    std::string error;
    // An integer too wide for int keeps its low 32 bits: 4294967297 is 2^32 + 1 and gives 1, and
    // 18446744073709551615 has all bits set and gives -1. The string height and the fractional
    // frame rate leave the defaults 1080 and 30 in place, and the unknown member is ignored.
    ASSERT_TRUE(parse(R"({"width":4294967297,"height":"720","hue":-3,"frame_rate":2.5,"codec_type":"MJPEG",
                        "saturation":18446744073709551615,"extra":{}})",
                      body, error));
    CameraConfiguration camera;
    EXPECT_TRUE(fromJson(body, camera));
    EXPECT_EQ(camera.width, 1);
    EXPECT_EQ(camera.height, 1080);
    EXPECT_EQ(camera.hue, -3);
    EXPECT_EQ(camera.frame_rate, 30);
    EXPECT_EQ(camera.saturation, -1);
    EXPECT_EQ(camera.codec_type, "MJPEG");

    ASSERT_TRUE(parse(R"({"mute":1,"volume":true})", body, error));
    // Starting values other than the ones in the body show that nothing was written. The camera
    // read succeeded with some unusable members; here neither member fits, so the result is false.
    MicrophoneConfiguration microphone{false, 5};
    EXPECT_FALSE(fromJson(body, microphone));
    EXPECT_FALSE(microphone.mute);
    EXPECT_EQ(microphone.volume, 5);
    // An array is valid JSON, so parse accepts it and the refusal comes from fromJson.
    ASSERT_TRUE(parse("[1]", body, error));
    EXPECT_FALSE(fromJson(body, microphone));
    EXPECT_FALSE(parse("{", body, error));
    EXPECT_NE(error.find("parse_error"), std::string::npos);
    EXPECT_FALSE(parse("", body, error));
}

TEST(WireFormat, IntegersWiderThan64BitsAreCutToTheirLow32Bits) {
    // Powers of two from 2^32 upwards vanish in the low 32 bits, so 2^100 + 7 leaves 7 and 2^96 *
    // 10^18 + 2 leaves 2. A negative number gives the negated remainder: -(2^63 + 1) becomes -1.
    const struct {
        const char* number;
        int expected;
    } cases[] = {
        {"18446744073709551616", 0},                           // 2^64
        {"18446744073709551617", 1},                           // 2^64 + 1
        {"-18446744073709551617", -1},                         // -(2^64 + 1)
        {"-9223372036854775809", -1},                          // -(2^63 + 1): below int64 too
        {"1267650600228229401496703205383", 7},                // 2^100 + 7
        {"340282366920938463463374607431768211455", -1},       // 2^128 - 1
        {"-340282366920938463463374607431768211456", 0},       // -(2^128)
        {"79228162514264337593543950336000000000000000002", 2},  // 2^96 * 10^18 + 2
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.number);
        Json body;
        std::string error;
        ASSERT_TRUE(parse(std::string("{\"volume\":") + row.number + "}", body, error)) << error;
        MicrophoneConfiguration microphone;
        EXPECT_TRUE(fromJson(body, microphone));
        EXPECT_EQ(microphone.volume, row.expected);
    }
    // Fractions and exponents stay numbers of another type.
    for (const char* number : {"1e30", "1.0", "18446744073709551617.0", "1E2"}) {
        SCOPED_TRACE(number);
        Json body;
        std::string error;
        ASSERT_TRUE(parse(std::string("{\"volume\":") + number + "}", body, error));
        // The 5 must survive: even 1.0 and 1E2, whole in value, are not taken as integers.
        MicrophoneConfiguration microphone{false, 5};
        EXPECT_FALSE(fromJson(body, microphone));
        EXPECT_EQ(microphone.volume, 5);
    }
    // The sign survives for the rules that look at it.
    Json body;
    std::string error;
    ASSERT_TRUE(parse(R"({"server":"h","port":18446744073709551621})", body, error));
    // The port is 2^64 + 5, of which the low bits leave 5.
    EXPECT_EQ(logSinkFromJson(body).port, 5);
    ASSERT_TRUE(parse(R"({"server":"h","port":-18446744073709551621})", body, error));
    // A negative port gives 0 however wide it is. Had the sign been lost, this one would have come
    // out as 5 as well.
    EXPECT_EQ(logSinkFromJson(body).port, 0);
}

TEST(WireFormat, LogSinkPortRule) {
    // A positive port is cut to 16 bits, so 65541, which is 65536 + 5, becomes 5. A negative
    // number, a string or a fraction gives 0, and a server that is not a string gives an empty
    // one.
    const struct {
        const char* body;
        const char* server;
        unsigned short port;
    } cases[] = {
        {R"({"server":"h","port":514})", "h", 514},
        {R"({"server":"h","port":65541})", "h", 5},
        {R"({"server":"h","port":-1})", "h", 0},
        {R"({"server":"h","port":"9"})", "h", 0},
        {R"({"server":1,"port":1.0})", "", 0},
        {R"({})", "", 0},
    };
    for (const auto& row : cases) {
        Json body;
        std::string error;
        ASSERT_TRUE(parse(row.body, body, error));
        // The sink is returned directly with no success flag, so a caller can recognise unusable
        // members only by the empty server and port 0.
        const LogSink sink = logSinkFromJson(body);
        EXPECT_EQ(sink.server, row.server) << row.body;
        EXPECT_EQ(sink.port, row.port) << row.body;
    }
}

TEST(WireFormat, RtspUrlListReadsStreamsWhateverTheFlags) {
    Json body;
    std::string error;
    ASSERT_TRUE(parse(R"({"rtsp":[{"url":"a","video_enable":false,"video_stream":{"width":10,"codec":"X"}},
                                  3, {"audio_stream":{"sample_rate":8000}}]})",
                      body, error));
    // The list starts with one element to show that the reader appends: 1 + 3 gives 4, and the
    // parsed entries begin at index 1.
    std::vector<RtspServerUrlInfo> urls(1);
    ASSERT_TRUE(rtspUrlListFromJson(body, urls));
    ASSERT_EQ(urls.size(), 4u);
    EXPECT_EQ(urls[1].url, "a");
    // The stream is read although video_enable is false; the flag does not decide which settings
    // are taken.
    EXPECT_EQ(urls[1].videoConfig.width, 10);
    EXPECT_EQ(urls[1].videoConfig.codec, "X");
    EXPECT_EQ(urls[2].url, "") << "an element that is not an object gives the defaults";
    EXPECT_EQ(urls[3].audioConfig.sampleRate, 8000);
    // The member exists but is an object, and only an array counts as a list.
    ASSERT_TRUE(parse(R"({"rtsp":{}})", body, error));
    EXPECT_FALSE(rtspUrlListFromJson(body, urls));
}

TEST(WireFormat, ReceivedFileNames) {
    // Only the part after the last slash or backslash of the first quoted text is kept. If that
    // leaves nothing, "." or "..", or if there are no quotes, the name becomes "file", so a caller
    // always gets a usable last path component.
    const struct {
        const char* header;
        const char* name;
    } cases[] = {
        {"attachment; filename=\"a.txt\"", "a.txt"},
        {"attachment; filename=\"../x\"", "x"},
        {"attachment; filename=\"/\"", "file"},
        {"attachment; filename=\"..\"", "file"},
        {"attachment; filename=\".\"", "file"},
        {"attachment; filename=\"a/../../b\"", "b"},
        {"attachment; filename=\"a\\..\\..\\c\"", "c"},
        {"attachment; filename=\"dir/\"", "file"},
        {"attachment; filename=x", "file"},
        {"", "file"},
        {"\"one\" \"two\"", "one"},
    };
    for (const auto& row : cases) EXPECT_EQ(receivedFileName(row.header), row.name) << row.header;
    // The directory is dropped on the way out too, and the quotes keep the space inside the name.
    EXPECT_EQ(contentDispositionFor("/tmp/dir/f name.bin"), "attachment; filename=\"f name.bin\"");
}
