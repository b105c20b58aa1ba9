// The control server answered by a third-party client: one table of raw
// requests sent with curl that walks the statuses of every route, with the
// bodies, content types, headers and observer calls they produce.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ControlFixture.h"

using namespace controltest;

// The rows leave their trailing fields to the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Registered before main() runs and owned by GoogleTest. The engine comes up once for the whole
// program, so its observer, log level and log sink carry over from one test to the next.
const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

struct CurlAnswer {
    // Stays -1 when curl could not be started, when its output has no complete header block, or
    // when the status line is too short, so such a run cannot match an expected status.
    int status = -1;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The name must be given in lower case. The first match wins, null means absent, and the
    // pointer leads into `headers`, so it is good only as long as the answer exists.
    const std::string* header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return &value;
        return nullptr;
    }
};

// popen() hands the command to a shell, which would interpret the quotes, braces and '&' of the
// bodies. Within single quotes only the quote itself is special: it is closed, escaped and
// reopened, so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs curl with `arguments` and parses its "-i" output.
CurlAnswer runCurl(const std::vector<std::string>& arguments) {
    // -i puts the headers in front of the body, --http1.1 fixes the form of the status line parsed
    // below, and the time limit keeps a stuck request from blocking the test. --noproxy overrides
    // proxy settings of the environment; its star is quoted by hand because this part does not go
    // through quote().
    std::string command = std::string(CURL_EXECUTABLE) + " -s -i --http1.1 --max-time 10 --noproxy '*'";
    for (const auto& argument : arguments) command += " " + quote(argument);
    CurlAnswer answer;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return answer;
    std::string output;
    char buffer[4096];
    // Appending by count keeps zero bytes in the body; a short read is not the end, only a read of
    // 0 is.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
    // The first empty line ends the headers; its four characters are skipped when the body is cut
    // out at the end.
    const auto headerEnd = output.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return answer;
    std::istringstream head(output.substr(0, headerEnd));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the code starts at index 9 and ends at index 11, so a line longer than
    // 12 holds it whole; atoi stops at the blank.
    if (line.size() > 12) answer.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        // getline splits at the line feed and leaves the carriage return behind, which would spoil
        // the comparison of values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Splitting at the first colon keeps later colons in the value.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names do not depend on case, so they are stored in one form for header(). The
        // cast matters because tolower is undefined for a negative char.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        answer.headers.emplace_back(name, value);
    }
    answer.body = output.substr(headerEnd + 4);
    return answer;
}

const char* const kForm = "application/x-www-form-urlencoded";
const char* const kJson = "application/json";
const char* const kNone = nullptr;  // no Content-Type expected
const char* const kAny = "";        // any header value

// One request and all that it must cause. Rows are filled by position, so a new field belongs at
// the end and needs a default, or the existing rows shift.
struct Row {
    const char* what;
    const char* method;
    std::string target;
    const char* contentType;  // of the request; null sends none
    std::string body;
    int expectedStatus;
    std::string expectedBody;
    const char* expectedContentType;
    // The exact list in order; an empty one demands that the request be turned down, or served by
    // the engine, without the observer being asked.
    std::vector<std::string> expectedCalls;
    // What the observer returns during this row; -1 stands for a refusal.
    int observerResult = 0;
    std::string expectedEngineLine;  // a message of the engine's log, when set
    std::vector<std::string> extraArguments;
    const char* expectedHeader = nullptr;  // a header (lower case) that must be present
};

std::string call(const std::string& name, const std::string& arguments) {
    return name + "|127.0.0.1|" + arguments;
}

// Bodies are compared as text, so the keys stand in the alphabetical order in which the server
// writes them.
const std::string kCameraDefaults =
    "{\"brightness\":0,\"codec_type\":\"H264\",\"frame_rate\":30,\"height\":1080,\"hue\":0,\"preset_position\":-1,"
    "\"saturation\":0,\"sharpness\":0,\"white_balance\":0,\"width\":1920}";

class CurlTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(EngineEnvironment::ready); }

    // Sends the rows one after another and compares status, body, type, headers, observer calls
    // and log. The rows share one engine, so a setting made by one, such as the log sink, is still
    // in force for the next. A failed ASSERT leaves walk() and skips the remaining rows, but does
    // not end the test that called it.
    void walk(const std::vector<Row>& rows) {
        RecordingObserver& observer = EngineEnvironment::observer;
        for (const Row& row : rows) {
            // Adds the row's title to any failure reported below, which otherwise would show only
            // a line shared by all rows.
            SCOPED_TRACE(row.what);
            observer.clear();
            observer.result = row.observerResult;
            const std::size_t mark = logMark();
            std::vector<std::string> arguments{"-X", row.method};
            if (row.contentType != nullptr) {
                arguments.push_back("-H");
                arguments.push_back(std::string("Content-Type: ") + row.contentType);
            }
            // Methods other than GET get a body even when it is empty, so the "empty body" rows
            // really send one of length 0. --data-binary leaves line breaks alone, but curl would
            // take a body starting with '@' as the name of a file to send.
            if (!row.body.empty() || std::string(row.method) != "GET") {
                arguments.push_back("--data-binary");
                arguments.push_back(row.body);
            }
            arguments.insert(arguments.end(), row.extraArguments.begin(), row.extraArguments.end());
            arguments.push_back("http://127.0.0.1:" + std::to_string(EngineEnvironment::port) + row.target);
            const CurlAnswer answer = runCurl(arguments);

            EXPECT_EQ(answer.status, row.expectedStatus);
            EXPECT_EQ(answer.body, row.expectedBody);
            const std::string* contentType = answer.header("content-type");
            if (row.expectedContentType == nullptr) {
                // The streamed part is evaluated only when the check fails, and then the pointer
                // is not null.
                EXPECT_EQ(contentType, nullptr) << *contentType;
            } else {
                ASSERT_NE(contentType, nullptr);
                EXPECT_EQ(*contentType, row.expectedContentType);
            }
            if (row.expectedHeader != nullptr) {
                EXPECT_NE(answer.header(row.expectedHeader), nullptr);
            }
            // The server reports an exception's text in this header. Since "parse error" is
            // required, a row can expect 500 only for a body that is not valid JSON; another cause
            // would need a check of its own.
            if (row.expectedStatus == 500) {
                const std::string* what = answer.header("exception_what");
                ASSERT_NE(what, nullptr);
                EXPECT_NE(what->find("parse error"), std::string::npos) << *what;
            }
            // Compared as soon as the answer is in, so a route must call the observer before it
            // answers.
            EXPECT_EQ(observer.calls(), row.expectedCalls);
            if (!row.expectedEngineLine.empty()) {
                const auto lines = messagesSince(mark, kEngineTag);
                EXPECT_NE(std::find(lines.begin(), lines.end(), row.expectedEngineLine), lines.end())
                    << ::testing::PrintToString(lines);
            }
        }
        // SetUp does not reset the result, so a refusal in the last row would otherwise reach the
        // next test.
        observer.result = 0;
    }
};

}  // namespace

// Reading routes answer 200 with whatever the record holds, even when the observer returns -1.
// Writing routes start from the defaults and replace only the fields sent: {"sound_mode":2}
// arrives as "1,0,2", still muted and with volume 0. A field of the wrong type or a body that is
// not an object gives 400, an unparsable body 500, and in both cases the observer is not called.
TEST_F(CurlTest, ConfigurationRoutes) {
    // Integers too wide for the field keep their low 32 bits: 4294967297 is 2^32 + 1 and reads as
    // 1, -(2^64 + 2) as -2 and 2^100 + 7 as 7, so even numbers beyond 64 bits must not be rounded.
    // Unknown fields such as "x" are ignored.
    walk({
        {"device defaults", "GET", "/v1/device/configuration", kNone, "", 200,
         "{\"mac\":\"\",\"serial_number\":\"\",\"type\":\"\",\"version\":\"\"}", kJson,
         {call("onGetDeviceConfiguration", "")}},
        {"camera defaults although the observer answers -1", "GET", "/v1/camera/configuration", kNone, "", 200,
         kCameraDefaults, kJson, {call("onGetCameraConfiguration", "")}, -1},
        {"microphone", "GET", "/v1/microphone/configuration", kNone, "", 200, "{\"mute\":true,\"volume\":0}", kJson,
         {call("onGetMicrophoneConfiguration", "")}},
        {"speaker", "GET", "/v1/speaker/configuration", kNone, "", 200,
         "{\"mute\":true,\"sound_mode\":0,\"volume\":0}", kJson, {call("onGetSpeakerConfiguration", "")}},
        {"no stream: 200 without body or type", "GET", "/v1/device/rtsp/url", kNone, "", 200, "", kNone,
         {call("onGetRtspServerUrl", "")}},
        {"speaker with only sound_mode", "PUT", "/v1/speaker/configuration", kJson, "{\"sound_mode\":2}", 200, "",
         kNone, {call("onSetSpeakerConfiguration", "1,0,2")}},
        {"camera hue as a string is not usable", "PUT", "/v1/camera/configuration", kJson, "{\"hue\":\"3\"}", 400,
         "", kNone, {}},
        {"camera hue 3", "PUT", "/v1/camera/configuration", kJson, "{\"hue\":3}", 200, "", kNone,
         {call("onSetCameraConfiguration", "1920,1080,30,-1,0,0,0,3,0,H264")}},
        {"2^32+1 reads as 1", "PUT", "/v1/camera/configuration", kJson, "{\"width\":4294967297,\"x\":[]}", 200, "",
         kNone, {call("onSetCameraConfiguration", "1,1080,30,-1,0,0,0,0,0,H264")}},
        {"2^64+1 reads as 1, -(2^64+2) as -2", "PUT", "/v1/camera/configuration", kJson,
         "{\"width\":18446744073709551617,\"hue\":-18446744073709551618}", 200, "", kNone,
         {call("onSetCameraConfiguration", "1,1080,30,-1,0,0,0,-2,0,H264")}},
        {"2^100+7 reads as 7", "PUT", "/v1/speaker/configuration", kJson,
         "{\"volume\":1267650600228229401496703205383}", 200, "", kNone, {call("onSetSpeakerConfiguration", "1,7,0")}},
        {"a fraction is not an integer", "PUT", "/v1/microphone/configuration", kJson, "{\"volume\":1.5}", 400, "",
         kNone, {}},
        {"not an object", "PUT", "/v1/microphone/configuration", kJson, "[1,2]", 400, "", kNone, {}},
        {"\"{\"", "PUT", "/v1/microphone/configuration", kJson, "{", 500, "", kNone, {}},
        {"empty body", "PUT", "/v1/speaker/configuration", kJson, "", 500, "", kNone, {}},
        {"invalid UTF-8 in the body", "PUT", "/v1/camera/configuration", kJson, "{\"codec_type\":\"\xff\"}", 500, "",
         kNone, {}},
    });
}

// Parameters of the query and the body form one set that is handled by name, so "ring=1&key=5"
// calls onSetKey first; equal names keep their order of arrival. For the upgrade route the
// presence of "start" counts and not its value: "start=false" still starts. A refused start sent
// along with a progress value is answered 200, while a refused stop on its own gives 400.
TEST_F(CurlTest, DeviceAndUpgradeRoutes) {
    // A key is read as far as its digits go: "0x12" stops at the x and gives 0, and "%2012"
    // decodes to a blank and 12, which gives 12. Without digits, or beyond the range of int, the
    // error is logged, but the observer still gets 0 and the answer is 200.
    walk({
        {"ring and key: key first (by name)", "PUT", "/v1/device", kForm, "ring=1&key=5", 200, "", kNone,
         {call("onSetKey", "5"), call("onSetRing", "1")}},
        {"query and body merge", "PUT", "/v1/device?ring=0", kForm, "key=-3", 200, "", kNone,
         {call("onSetKey", "-3"), call("onSetRing", "0")}},
        {"ring other than 1 is false", "PUT", "/v1/device", kForm, "ring=true", 200, "", kNone,
         {call("onSetRing", "0")}},
        {"key without digits", "PUT", "/v1/device", kForm, "key=abc", 200, "", kNone, {call("onSetKey", "0")}, 0,
         "invalid_argument"},
        {"key 0x12 reads 0", "PUT", "/v1/device", kForm, "key=0x12", 200, "", kNone, {call("onSetKey", "0")}},
        {"key with a leading blank", "PUT", "/v1/device", kForm, "key=%2012", 200, "", kNone,
         {call("onSetKey", "12")}},
        {"key out of range", "PUT", "/v1/device", kForm, "key=4294967296", 200, "", kNone, {call("onSetKey", "0")},
         0, "out_of_range"},
        {"two keys in arrival order", "PUT", "/v1/device", kForm, "key=2&key=1", 200, "", kNone,
         {call("onSetKey", "2"), call("onSetKey", "1")}},
        {"neither parameter", "PUT", "/v1/device", kForm, "other=1", 400, "", kNone, {}},
        {"progress first, start refused", "PUT", "/v1/device/upgrade", kForm, "start=true&progress=5", 200, "",
         kNone, {call("onReceiveDeviceUpgradeProgress", "5"), call("onSetDeviceUpgrade", "1")}, -1},
        {"start with any value", "PUT", "/v1/device/upgrade", kForm, "start=false", 200, "", kNone,
         {call("onSetDeviceUpgrade", "1")}},
        {"stop refused", "PUT", "/v1/device/upgrade", kForm, "stop=true", 400, "", kNone,
         {call("onSetDeviceUpgrade", "0")}, -1},
        {"upgrade without parameter", "PUT", "/v1/device/upgrade", kForm, "", 400, "", kNone, {}},
    });
}

// One command is carried out per request. Join wins over leave whatever their order in the query,
// and of start, status and stop the first by name wins, so "stop=true&start=true" only starts.
TEST_F(CurlTest, ChannelAndRtspRoutes) {
    // A status that is no number or is out of range gives 400 without a call, unlike the key of
    // /v1/device, which falls back to 0. The client's start takes its address from a JSON body, so
    // its command has to travel in the query, while stop and status may come as form fields.
    walk({
        {"join and leave: join only", "PUT", "/v1/device/channel?leave=true&join=true", kJson, "{\"type\":7}", 200,
         "", kNone, {call("onNoticeChannelJoin", "7")}},
        {"leave", "PUT", "/v1/device/channel?leave=true", kJson, "{\"type\":2}", 200, "", kNone,
         {call("onNoticeChannelLeave", "2")}},
        {"type as a string", "PUT", "/v1/device/channel?join=true", kJson, "{\"type\":\"7\"}", 400, "", kNone, {}},
        {"neither join nor leave", "PUT", "/v1/device/channel", kJson, "{\"type\":7}", 400, "", kNone, {}},
        {"join refused", "PUT", "/v1/device/channel?join=true", kJson, "{\"type\":7}", 400, "", kNone,
         {call("onNoticeChannelJoin", "7")}, -1},
        {"channel \"{\"", "PUT", "/v1/device/channel?join=true", kJson, "{", 500, "", kNone, {}},
        {"first of start/status/stop by name", "PUT", "/v1/device/rtsp/server", kForm, "stop=true&start=true", 200,
         "", kNone, {call("onSetRtspServerStart", "")}},
        {"server status", "PUT", "/v1/device/rtsp/server", kForm, "status=3", 200, "", kNone,
         {call("onReceiveRtspServerStatus", "3")}},
        {"server status without digits", "PUT", "/v1/device/rtsp/server", kForm, "status=abc", 400, "", kNone, {}, 0,
         "invalid_argument"},
        {"server stop refused", "PUT", "/v1/device/rtsp/server", kForm, "stop=true", 400, "", kNone,
         {call("onSetRtspServerStop", "")}, -1},
        {"server without command", "PUT", "/v1/device/rtsp/server", kForm, "x=1", 400, "", kNone, {}},
        {"client start with an empty address", "PUT", "/v1/device/rtsp/client?start=true", kJson,
         "{\"rtsp_server_address\":\"\"}", 400, "", kNone, {}},
        {"client start", "PUT", "/v1/device/rtsp/client?start=true", kJson,
         "{\"rtsp_server_address\":\"rtsp://127.0.0.1/x\"}", 200, "", kNone,
         {call("onSetRtspClientStart", "rtsp://127.0.0.1/x")}},
        {"client start \"{\"", "PUT", "/v1/device/rtsp/client?start=true", kJson, "{", 500, "", kNone, {}},
        {"client stop", "PUT", "/v1/device/rtsp/client", kForm, "stop=true", 200, "", kNone,
         {call("onSetRtspClientStop", "")}},
        {"client status", "PUT", "/v1/device/rtsp/client", kForm, "status=-9", 200, "", kNone,
         {call("onReceiveRtspClientStatus", "-9")}},
        {"client status out of range", "PUT", "/v1/device/rtsp/client", kForm, "status=99999999999", 400, "", kNone,
         {}, 0, "out_of_range"},
    });
}

TEST_F(CurlTest, PostRoutesAndLogRoutes) {
    // Set once before the walk, so it relies on the observer.clear() of each row leaving this text
    // alone.
    EngineEnvironment::observer.customerReply = "reply \xe2\x9c\x93";
    // A port that is negative or not a number becomes 0, and a larger one keeps its low 16 bits:
    // 65541 - 65536 = 5. These rows really redirect the shared logger, so the row that switches
    // the sink off must come after them. The expected calls are empty because the engine handles
    // the log routes without the observer.
    walk({
        {"customer string", "POST", "/v1/device/customer", kJson, "{\"data\":\"hi\"}", 200,
         "{\"data\":\"reply \xe2\x9c\x93\"}", kJson, {call("onCustomerString", "hi")}},
        {"customer data not a string", "POST", "/v1/device/customer", kJson, "{\"data\":1}", 400, "", kNone, {}},
        {"customer \"{\"", "POST", "/v1/device/customer", kJson, "{", 500, "", kNone, {}},
        {"real-time log", "POST", "/v1/device/realtime/log", kJson, "{\"log\":\"a line\"}", 200, "", kNone,
         {call("onRealTimeLog", "a line")}},
        {"real-time log without log", "POST", "/v1/device/realtime/log", kJson, "{}", 400, "", kNone, {}},
        {"log level", "PUT", "/v1/device/log", kForm, "level=5", 200, "", kNone, {}, 0, "Engine setLogLevel 5"},
        {"log level without digits", "PUT", "/v1/device/log", kForm, "level=x", 400, "", kNone, {}, 0,
         "invalid_argument"},
        {"log level missing", "PUT", "/v1/device/log", kForm, "lvl=5", 400, "", kNone, {}},
        {"log sink empty object", "POST", "/v1/device/log", kJson, "{}", 200, "", kNone, {}, 0,
         "onsetSysLogUdpServer server=:0"},
        {"negative port", "POST", "/v1/device/log", kJson, "{\"server\":\"127.0.0.1\",\"port\":-1}", 200, "", kNone,
         {}, 0, "onsetSysLogUdpServer server=127.0.0.1:0"},
        {"port as a string", "POST", "/v1/device/log", kJson, "{\"server\":\"127.0.0.1\",\"port\":\"9\"}", 200, "",
         kNone, {}, 0, "onsetSysLogUdpServer server=127.0.0.1:0"},
        {"2^16+5 is port 5", "POST", "/v1/device/log", kJson, "{\"server\":\"127.0.0.1\",\"port\":65541}", 200, "",
         kNone, {}, 0, "onsetSysLogUdpServer server=127.0.0.1:5"},
        {"sink off again", "POST", "/v1/device/log", kJson, "{\"server\":\"\",\"port\":0}", 200, "", kNone, {}, 0,
         "onsetSysLogUdpServer server=:0"},
        {"log sink \"{\"", "POST", "/v1/device/log", kJson, "{", 500, "", kNone, {}},
    });
    EngineEnvironment::observer.customerReply.clear();
}

// A known path with the wrong method is answered 404 just like an unknown path, with no status of
// its own, and paths must match in full: one more component after a valid path is not accepted.
TEST_F(CurlTest, UnknownPathsAndMethods) {
    walk({
        {"DELETE", "DELETE", "/v1/device", kNone, "", 404, "", kNone, {}},
        {"unknown path", "GET", "/v1/nothing", kNone, "", 404, "", kNone, {}},
        {"method without route", "POST", "/v1/device/configuration", kJson, "{}", 404, "", kNone, {}},
        {"GET of a PUT route", "GET", "/v1/device", kNone, "", 404, "", kNone, {}},
        {"a longer path", "GET", "/v1/device/configuration/x", kNone, "", 404, "", kNone, {}},
        {"pairing is a secure device's route only", "POST", "/v1/pairing/start", kJson, "{\"share\":\"04\"}", 404, "",
         kNone, {}},
    });
}

TEST_F(CurlTest, TheRequesterIsTheTcpPeerNotAHeader) {
    walk({{"REMOTE_ADDR sent by the client", "GET", "/v1/microphone/configuration", kNone, "", 200,
           "{\"mute\":true,\"volume\":0}", kJson, {call("onGetMicrophoneConfiguration", "")}, 0, "",
           {"-H", "REMOTE_ADDR: 10.1.2.3"}}});
}

TEST_F(CurlTest, WithoutObserverOnlyTheLogRoutesAnswer200) {
    // Routes that need an observer check for it before reading the body: "{" gives 400 here,
    // though it gives 500 when an observer is registered.
    Engine::instance()->addControllerObserver(nullptr);
    walk({
        {"camera", "GET", "/v1/camera/configuration", kNone, "", 400, "", kNone, {}},
        {"ring", "PUT", "/v1/device", kForm, "ring=1", 400, "", kNone, {}},
        {"observer check before the body", "PUT", "/v1/speaker/configuration", kJson, "{", 400, "", kNone, {}},
        {"file", "GET", "/v1/device/file?a=b", kNone, "", 400, "", kNone, {}},
        {"log level", "PUT", "/v1/device/log", kForm, "level=5", 200, "", kNone, {}, 0, "Engine setLogLevel 5"},
        {"log sink", "POST", "/v1/device/log", kJson, "{}", 200, "", kNone, {}, 0, "onsetSysLogUdpServer server=:0"},
    });
    // Later tests expect their calls in this observer, so it is registered again.
    Engine::instance()->addControllerObserver(&EngineEnvironment::observer);
}

TEST_F(CurlTest, FileRouteServesTheWholeFileWhateverTheRange) {
    // mkdtemp() writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char directory[] = "/tmp/oblinor-curl-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/served name.bin";
    // The temporary stream is closed at the end of this statement, so the ten bytes are on disk
    // before the first request.
    std::ofstream(path, std::ios::binary) << "0123456789";
    EngineEnvironment::observer.servedPath = path;
    // A server that honoured ranges would answer "bytes=2-4" with 206 and "234", and a range
    // starting at 100 in a ten-byte file with 416; here both must get the whole file and 200. The
    // query is decoded before the observer sees it, so "%20one" arrives with a blank. Without a
    // parameter the observer is not even asked.
    walk({
        {"whole file", "GET", "/v1/device/file?which=%20one", kNone, "", 200, "0123456789",
         "application/octet-stream", {call("onGetDeviceFile", "which= one")}, 0, "", {}, "content-disposition"},
        {"Range is not honoured", "GET", "/v1/device/file?a=b", kNone, "", 200, "0123456789",
         "application/octet-stream", {call("onGetDeviceFile", "a=b")}, 0, "", {"-H", "Range: bytes=2-4"}},
        {"Range beyond the end", "GET", "/v1/device/file?a=b", kNone, "", 200, "0123456789",
         "application/octet-stream", {call("onGetDeviceFile", "a=b")}, 0, "", {"-H", "Range: bytes=100-"}},
        {"no parameter", "GET", "/v1/device/file", kNone, "", 400, "", kNone, {}},
    });
    // The rows can check only that a header is present, so one more request examines the values:
    // the file name is the last component of the path, quoted because of its blank, and the length
    // is that of the ten bytes written.
    const CurlAnswer answer = runCurl({"http://127.0.0.1:" + std::to_string(EngineEnvironment::port) +
                                       "/v1/device/file?a=b"});
    ASSERT_NE(answer.header("content-disposition"), nullptr);
    EXPECT_EQ(*answer.header("content-disposition"), "attachment; filename=\"served name.bin\"");
    ASSERT_NE(answer.header("content-length"), nullptr);
    EXPECT_EQ(*answer.header("content-length"), "10");

    // The observer accepts in the next three walks and is called each time; the path it gives is
    // judged afterwards. A missing file, a directory and an empty path must all end in 400.
    EngineEnvironment::observer.servedPath = std::string(directory) + "/missing";
    walk({{"a file that cannot be opened", "GET", "/v1/device/file?a=b", kNone, "", 400, "", kNone,
           {call("onGetDeviceFile", "a=b")}}});
    EngineEnvironment::observer.servedPath = directory;
    walk({{"a directory", "GET", "/v1/device/file?a=b", kNone, "", 400, "", kNone, {call("onGetDeviceFile", "a=b")}}});
    // Besides being the third case, this leaves the shared observer without a path for later
    // tests.
    EngineEnvironment::observer.servedPath.clear();
    walk({{"an empty path", "GET", "/v1/device/file?a=b", kNone, "", 400, "", kNone,
           {call("onGetDeviceFile", "a=b")}}});
    // rmdir() removes only an empty directory, so the file has to go first.
    std::remove(path.c_str());
    ::rmdir(directory);
}
