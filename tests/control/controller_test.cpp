// Our Controller against a real engine: every operation reaches the observer
// with the values sent and brings back what the observer answered; failures
// give -1 and exactly one error line.
#include <httplib.h>

#include "ControlFixture.h"

using namespace controltest;

namespace {

// The initialiser runs before main(), which is how the environment gets registered without a
// main() of our own here. GoogleTest owns the object and deletes it; the constant itself is not
// read.
const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// The tests share one engine, one observer and one controller through the statics of
// EngineEnvironment, so whatever a test changes there is seen by the next one unless SetUp or the
// test itself puts it back. `mark` is a position in the log: the line helpers return what was
// written after it, and a test moves it forward to leave earlier lines out of a comparison.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so no operation is tried on
        // an engine that did not start.
        ASSERT_TRUE(EngineEnvironment::ready);
        observer.clear();
        // Tests that make the observer refuse leave `result` at -1 and rely on this line to bring
        // back acceptance.
        observer.result = 0;
        mark = logMark();
    }
    std::vector<std::string> controllerLines() const { return messagesSince(mark, kControllerTag); }
    std::vector<std::string> engineLines() const { return messagesSince(mark, kEngineTag); }

    RecordingObserver& observer = EngineEnvironment::observer;
    Controller& controller = *EngineEnvironment::controller;
    const std::string address = EngineEnvironment::address();
    std::size_t mark = 0;
};

std::string call(const std::string& name, const std::string& arguments) {
    return name + "|127.0.0.1|" + arguments;
}

}  // namespace

TEST_F(ControllerTest, CommandsReachTheObserverWithTheValuesSent) {
    // A row pairs one operation with the single record it must leave. Booleans are recorded as 1
    // or 0, the numbers 7 and -3 cast to CHANNEL_TYPE must arrive unchanged, commands without a
    // value leave the last part empty, and the blank and '&' in the RTSP address show that the
    // text is neither cut nor split on its way.
    struct {
        const char* what;
        std::function<int(Controller&, const std::string&)> send;
        std::string expectedCall;
    } cases[] = {
        {"setRing true", [](Controller& c, const std::string& a) { return c.setRing(a, true); }, call("onSetRing", "1")},
        {"setRing false", [](Controller& c, const std::string& a) { return c.setRing(a, false); },
         call("onSetRing", "0")},
        {"setKey -1", [](Controller& c, const std::string& a) { return c.setKey(a, -1); }, call("onSetKey", "-1")},
        {"setKey max", [](Controller& c, const std::string& a) { return c.setKey(a, 2147483647); },
         call("onSetKey", "2147483647")},
        {"setDeviceUpgrade true", [](Controller& c, const std::string& a) { return c.setDeviceUpgrade(a, true); },
         call("onSetDeviceUpgrade", "1")},
        {"setDeviceUpgrade false", [](Controller& c, const std::string& a) { return c.setDeviceUpgrade(a, false); },
         call("onSetDeviceUpgrade", "0")},
        {"sendDeviceUpgradeProgress",
         [](Controller& c, const std::string& a) { return c.sendDeviceUpgradeProgress(a, 42); },
         call("onReceiveDeviceUpgradeProgress", "42")},
        {"noticeChannelJoin",
         [](Controller& c, const std::string& a) { return c.noticeChannelJoin(a, static_cast<CHANNEL_TYPE>(7)); },
         call("onNoticeChannelJoin", "7")},
        {"noticeChannelLeave",
         [](Controller& c, const std::string& a) { return c.noticeChannelLeave(a, static_cast<CHANNEL_TYPE>(-3)); },
         call("onNoticeChannelLeave", "-3")},
        {"setRtspServerStart", [](Controller& c, const std::string& a) { return c.setRtspServerStart(a); },
         call("onSetRtspServerStart", "")},
        {"setRtspServerStop", [](Controller& c, const std::string& a) { return c.setRtspServerStop(a); },
         call("onSetRtspServerStop", "")},
        {"sendRtspServerStatus", [](Controller& c, const std::string& a) { return c.sendRtspServerStatus(a, 5); },
         call("onReceiveRtspServerStatus", "5")},
        {"setRtspClientStart",
         [](Controller& c, const std::string& a) { return c.setRtspClientStart(a, "rtsp://127.0.0.1:8554/a b&c"); },
         call("onSetRtspClientStart", "rtsp://127.0.0.1:8554/a b&c")},
        {"setRtspClientStop", [](Controller& c, const std::string& a) { return c.setRtspClientStop(a); },
         call("onSetRtspClientStop", "")},
        {"sendRtspClientStatus", [](Controller& c, const std::string& a) { return c.sendRtspClientStatus(a, -2); },
         call("onReceiveRtspClientStatus", "-2")},
        {"setCameraConfiguration",
         [](Controller& c, const std::string& a) {
             // The numbers 3 to 8 all differ, so two fields swapped on the way would change the
             // record, which lists them in this same order.
             CameraConfiguration camera{640, 480, 25, 3, 4, 5, 6, 7, 8, "MJPEG"};
             return c.setCameraConfiguration(a, camera);
         },
         call("onSetCameraConfiguration", "640,480,25,3,4,5,6,7,8,MJPEG")},
        {"setMicrophoneConfiguration",
         [](Controller& c, const std::string& a) { return c.setMicrophoneConfiguration(a, {false, 77}); },
         call("onSetMicrophoneConfiguration", "0,77")},
        {"setSpeakerConfiguration",
         [](Controller& c, const std::string& a) { return c.setSpeakerConfiguration(a, {false, 9, 2}); },
         call("onSetSpeakerConfiguration", "0,9,2")},
    };
    for (const auto& row : cases) {
        // Clearing the observer and moving the mark isolate the row. The comparison with a
        // one-element vector then also fails when an operation arrives twice or calls a second
        // method.
        observer.clear();
        mark = logMark();
        EXPECT_EQ(row.send(controller, address), 0) << row.what;
        EXPECT_EQ(observer.calls(), std::vector<std::string>{row.expectedCall}) << row.what;
        EXPECT_TRUE(controllerLines().empty()) << row.what << ": " << ::testing::PrintToString(controllerLines());
    }
}

TEST_F(ControllerTest, CustomerStringTravelsBothWays) {
    // Multi-byte characters and quotes in the reply, and a line break and braces in the request,
    // need correct JSON escaping both ways; comparing whole strings would reveal an escape left in
    // or applied twice.
    observer.customerReply = "r\xc3\xa9ponse \xe2\x9c\x93 \"quoted\"";
    std::string reply = "unchanged";
    EXPECT_EQ(controller.sendCustomerString(address, "h\xc3\xa9llo\n{}", reply), 0);
    EXPECT_EQ(reply, observer.customerReply);
    EXPECT_EQ(observer.calls(), std::vector<std::string>{call("onCustomerString", "h\xc3\xa9llo\n{}")});
}

TEST_F(ControllerTest, ConfigurationsComeBackAsTheObserverFilledThem) {
    // The initialisers follow the field order that the checks below spell out. They differ from
    // the defaults, so a field that was not transferred could not pass by chance: the -4, for
    // instance, has to come back as brightness and nowhere else.
    observer.device = {"camera", "2.0.1", "00:11:22:33:44:55", "SN-1"};
    observer.camera = {1280, 720, 60, 2, 1, 3, -4, 5, 6, "H265"};
    observer.microphone = {false, 30};
    observer.speaker = {false, 40, 3};

    DeviceConfiguration device;
    ASSERT_EQ(controller.getDeviceConfiguration(address, device), 0);
    EXPECT_EQ(device.type, "camera");
    EXPECT_EQ(device.version, "2.0.1");
    EXPECT_EQ(device.mac, "00:11:22:33:44:55");
    EXPECT_EQ(device.serial_number, "SN-1");
    EXPECT_TRUE(controllerLines().empty()) << "getDeviceConfiguration logs nothing on success";

    CameraConfiguration camera;
    ASSERT_EQ(controller.getCameraConfiguration(address, camera), 0);
    EXPECT_EQ(camera.width, 1280);
    EXPECT_EQ(camera.height, 720);
    EXPECT_EQ(camera.frame_rate, 60);
    EXPECT_EQ(camera.preset_position, 2);
    EXPECT_EQ(camera.white_balance, 1);
    EXPECT_EQ(camera.sharpness, 3);
    EXPECT_EQ(camera.brightness, -4);
    EXPECT_EQ(camera.hue, 5);
    EXPECT_EQ(camera.saturation, 6);
    EXPECT_EQ(camera.codec_type, "H265");

    SpeakerConfiguration speaker;
    ASSERT_EQ(controller.getSpeakerConfiguration(address, speaker), 0);
    EXPECT_FALSE(speaker.mute);
    EXPECT_EQ(speaker.volume, 40);
    EXPECT_EQ(speaker.sound_mode, 3);

    // The observer now holds the defaults, muted with volume 0, while the caller's record starts
    // as unmuted with volume 99, so both fields must be overwritten for the checks to hold. Unlike
    // getDeviceConfiguration, this operation logs its success together with the JSON received; the
    // mark is moved so that lines of the earlier operations do not count.
    observer.microphone = MicrophoneConfiguration();
    mark = logMark();
    MicrophoneConfiguration microphone{false, 99};
    ASSERT_EQ(controller.getMicrophoneConfiguration(address, microphone), 0);
    EXPECT_TRUE(microphone.mute);
    EXPECT_EQ(microphone.volume, 0);
    EXPECT_EQ(controllerLines(),
              std::vector<std::string>{address + " getMicrophoneConfiguration success:{\"mute\":true,\"volume\":0}"});
}

TEST_F(ControllerTest, RtspUrlListIsAppendedAndAbsentStreamsKeepDefaults) {
    // One entry has only its video part filled and the other only its audio part, so that a part
    // of one stream showing up in the other would be noticed.
    RtspServerUrlInfo video;
    video.url = "rtsp://127.0.0.1:8554/video";
    video.videoEnable = true;
    video.videoConfig = {640, 480, 15, 800, "MJPEG"};
    RtspServerUrlInfo audio;
    audio.url = "rtsp://127.0.0.1:8554/audio";
    audio.audioEnable = true;
    audio.audioConfig = {false, 16000, 1, 24, "L24"};
    observer.urls = {video, audio};

    // The vector already holds one element. The two received entries must follow it, giving 1 + 2
    // = 3, with the video stream at index 1 and the audio stream at index 2.
    std::vector<RtspServerUrlInfo> urls(1);
    ASSERT_EQ(controller.getRtspServerUrl(address, urls), 0);
    ASSERT_EQ(urls.size(), 3u) << "entries are appended";
    EXPECT_EQ(urls[1].url, video.url);
    EXPECT_TRUE(urls[1].videoEnable);
    EXPECT_FALSE(urls[1].audioEnable);
    EXPECT_EQ(urls[1].videoConfig.width, 640);
    EXPECT_EQ(urls[1].videoConfig.kBitrate, 800);
    EXPECT_EQ(urls[1].videoConfig.codec, "MJPEG");
    EXPECT_EQ(urls[2].url, audio.url);
    EXPECT_FALSE(urls[2].videoEnable);
    // The audio entry must show the default width of 1920, not the 640 of the entry before it.
    EXPECT_EQ(urls[2].videoConfig.width, 1920) << "video defaults";
    EXPECT_FALSE(urls[2].audioConfig.bigEndian);
    EXPECT_EQ(urls[2].audioConfig.sampleRate, 16000);
    EXPECT_EQ(urls[2].audioConfig.depth, 24);

    // With no stream the server still answers 200, but without a body. The controller reports that
    // as a failure, which explains the odd-looking "error code:200", and leaves the three entries
    // already in the vector alone.
    observer.urls.clear();
    mark = logMark();
    EXPECT_EQ(controller.getRtspServerUrl(address, urls), -1);
    EXPECT_EQ(urls.size(), 3u);
    EXPECT_EQ(controllerLines(), std::vector<std::string>{address + " getRtspServerUrl error code:200"});
}

TEST_F(ControllerTest, LogRoutesNeedNoObserverAndLogTheirSuccess) {
    // Without an observer the engine itself still serves the two log routes, while setRing has
    // nobody to ask and is answered with 400. The checks up to the re-registration are EXPECTs,
    // which do not leave the test on failure, so the shared observer is put back for the tests
    // that follow.
    Engine::instance()->addControllerObserver(nullptr);
    EXPECT_EQ(controller.setLogLevel(address, LOG_LEVEL_DEBUG), 0);
    EXPECT_EQ(controller.setLogUdpSink(address, "", 0), 0);
    EXPECT_EQ(controller.setRing(address, true), -1);
    Engine::instance()->addControllerObserver(&observer);
    // LOG_LEVEL_DEBUG is written as 5, and an empty server with port 0 as ":0".
    EXPECT_EQ(controllerLines(), (std::vector<std::string>{address + " setLogLevel level success:5",
                                                           address + " setLogUdpSink success: :0",
                                                           address + " setRing error code:400"}));
    const auto engine = engineLines();
    // The engine may log other lines in between, so its messages are searched for instead of being
    // compared as a whole list.
    EXPECT_NE(std::find(engine.begin(), engine.end(), "Engine setLogLevel 5"), engine.end());
    EXPECT_NE(std::find(engine.begin(), engine.end(), "onsetSysLogUdpServer server=:0"), engine.end());
}

TEST_F(ControllerTest, RealTimeLogIsSentInTheBackgroundInOrder) {
    // A return of 0 means only that the line was accepted for sending; the request itself is made
    // later.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(controller.sendRealTimeLog(address, "line " + std::to_string(i)), 0);
    // Polls until five calls have arrived or 10 seconds have passed. On a timeout the comparison
    // below fails and shows what did arrive, instead of the test hanging. Comparing whole vectors
    // checks order and duplicates too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (observer.calls().size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) expected.push_back(call("onRealTimeLog", "line " + std::to_string(i)));
    EXPECT_EQ(observer.calls(), expected);
    // setRing refuses an https address with -1, but here the failure comes after the call has
    // returned, so the caller still gets 0.
    EXPECT_EQ(controller.sendRealTimeLog("https://127.0.0.1:1", "refused"), 0) << "nothing is reported";
}

TEST_F(ControllerTest, RefusalsByTheObserverGiveErrorCodeLines) {
    // A refusal passes through three forms: the observer's -1 becomes status 400 at the server,
    // and the controller turns that into -1 and one "error code:400" line.
    observer.result = -1;
    EXPECT_EQ(controller.setRtspServerStart(address), -1);
    EXPECT_EQ(controller.noticeChannelJoin(address, static_cast<CHANNEL_TYPE>(1)), -1);
    EXPECT_EQ(controller.setDeviceUpgrade(address, true), -1);
    EXPECT_EQ(controllerLines(), (std::vector<std::string>{address + " setRtspServerStart error code:400",
                                                           address + " noticeChannelJoin error code:400",
                                                           address + " setDeviceUpgrade error code:400"}));
}

TEST_F(ControllerTest, UnusableAddressesAreRefusedWithOneErrorLine) {
    // The port of the running engine is used, so those rows fail because of the scheme or host and
    // not because nothing listens there.
    const std::string port = std::to_string(EngineEnvironment::port);
    // A bad address is quoted in the line as it was given. 4294967297 is 2^32 + 1 and would become
    // port 1 if it were cut to 32 bits; it has to be refused instead. The empty address leaves its
    // line starting with a blank, since the address is the prefix. "[::1]" passes the address
    // check and fails later, at connecting, hence "Connection" and not "invalid".
    struct {
        std::string address;
        std::string expectedLine;
    } cases[] = {
        {"https://127.0.0.1:" + port, "https://127.0.0.1:" + port + " setRing error:unsupported scheme 'https'"},
        {"ftp://127.0.0.1", "ftp://127.0.0.1 setRing error:unsupported scheme 'ftp'"},
        {"127.0.0.1:99999", "127.0.0.1:99999 setRing error:invalid port '99999'"},
        {"127.0.0.1:4294967297", "127.0.0.1:4294967297 setRing error:invalid port '4294967297'"},
        {"127.0.0.1:0", "127.0.0.1:0 setRing error:invalid port '0'"},
        {"127.0.0.1:x", "127.0.0.1:x setRing error:invalid port 'x'"},
        {"", " setRing error:invalid address ''"},
        {"[::1]:" + port, "[::1]:" + port + " setRing error:Connection"},
    };
    for (const auto& row : cases) {
        mark = logMark();
        EXPECT_EQ(controller.setRing(row.address, true), -1) << row.address;
        EXPECT_EQ(controllerLines(), std::vector<std::string>{row.expectedLine}) << row.address;
    }
    // None of the refused addresses may have led to a request, not even those that name the
    // engine's real port.
    EXPECT_TRUE(observer.calls().empty());
    // The accepted forms reach the device.
    EXPECT_EQ(controller.setRing("http://127.0.0.1:" + port, true), 0);
}

TEST_F(ControllerTest, TextsThatAreNotUtf8NeverLeaveAnOperation) {
    // The starting value shows that a failed operation leaves the caller's string alone.
    std::string reply = "kept";
    EXPECT_EQ(controller.sendCustomerString(address, "bad \xff text", reply), -1);
    EXPECT_EQ(reply, "kept");
    EXPECT_EQ(controller.setRtspClientStart(address, "\xc3"), -1);
    // The background operation returns 0 even for a text that cannot be sent, and writes no line,
    // so two lines are expected below and not three.
    EXPECT_EQ(controller.sendRealTimeLog(address, "\xfe"), 0);
    EXPECT_TRUE(observer.calls().empty()) << "nothing was sent";
    const auto lines = controllerLines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // rfind with position 0 tests for a prefix. What follows "error:" is the text of the
    // underlying exception and is left unchecked.
    EXPECT_EQ(lines[0].rfind(address + " sendCustomerString error:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(address + " setRtspClientStart error:", 0), 0u) << lines[1];

    // The server cannot serialise an observer's text that is not UTF-8: 500.
    observer.customerReply = "\xff\xfe";
    // The request is valid this time; it is the observer's answer that cannot be written as JSON,
    // so the failure arises in the server and reaches the controller as a status.
    EXPECT_EQ(controller.sendCustomerString(address, "ok", reply), -1);
    observer.device.type = "\x80";
    DeviceConfiguration device;
    EXPECT_EQ(controller.getDeviceConfiguration(address, device), -1);
    // The observer is shared, so its texts are made valid again for later tests.
    observer.customerReply.clear();
    observer.device = DeviceConfiguration();
    const auto after = controllerLines();
    // The mark has not moved, so the two earlier lines still count and the new ones stand at
    // indexes 2 and 3; the size check protects that access.
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after[2], address + " sendCustomerString error code:500");
    EXPECT_EQ(after[3], address + " getDeviceConfiguration error code:500");
}

// A peer that answers 200 with a body that is not JSON (a bare HTTP server).
TEST_F(ControllerTest, AnAnswerThatIsNotJsonFailsWithOneErrorLine) {
    httplib::Server peer;
    for (const char* path : {"/v1/camera/configuration", "/v1/device/rtsp/url", "/v1/device/configuration"})
        peer.Get(path, [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<html>not json</html>", "text/html");
        });
    // This body is cut off in the middle of an object but carries the JSON content type, so the
    // failure must come from parsing and not from the type.
    peer.Post("/v1/device/customer", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{\"data\":", "application/json");
    });
    // Binding here makes the port known before the server runs; listen_after_bind() blocks until
    // stop(), so it needs a thread of its own.
    const int port = peer.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { peer.listen_after_bind(); });
    ASSERT_TRUE(waitUntilListening(port, std::chrono::seconds(5)));
    const std::string peerAddress = "127.0.0.1:" + std::to_string(port);

    CameraConfiguration camera;
    // The width of 7 and the text "kept" are markers: after a failed parse the caller's variables
    // must still hold them, and the list of addresses must still be empty.
    camera.width = 7;
    std::vector<RtspServerUrlInfo> urls;
    DeviceConfiguration device;
    std::string reply = "kept";
    EXPECT_EQ(controller.getCameraConfiguration(peerAddress, camera), -1);
    EXPECT_EQ(camera.width, 7);
    EXPECT_EQ(controller.getRtspServerUrl(peerAddress, urls), -1);
    EXPECT_TRUE(urls.empty());
    EXPECT_EQ(controller.getDeviceConfiguration(peerAddress, device), -1);
    EXPECT_EQ(controller.sendCustomerString(peerAddress, "x", reply), -1);
    EXPECT_EQ(reply, "kept");
    // stop() makes listen_after_bind() return; joining first would wait forever.
    peer.stop();
    serving.join();

    const auto lines = controllerLines();
    // The names stand in the order of the calls above, since lines[i] is compared with
    // operations[i]. Four lines for four failures also proves that none of them logged twice.
    const char* operations[] = {"getCameraConfiguration", "getRtspServerUrl", "getDeviceConfiguration",
                                "sendCustomerString"};
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(lines[i].rfind(peerAddress + " " + operations[i] + " error:[json.exception.parse_error", 0), 0u)
            << lines[i];
}

TEST_F(ControllerTest, AMissingRouteIsAnErrorCode) {
    // A peer without the route answers 404.
    httplib::Server peer;
    // No handler is registered, so the server answers any path with 404. The controller must
    // report that status in the same way as a refusal by a device.
    const int port = peer.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { peer.listen_after_bind(); });
    ASSERT_TRUE(waitUntilListening(port, std::chrono::seconds(5)));
    const std::string peerAddress = "127.0.0.1:" + std::to_string(port);
    mark = logMark();
    EXPECT_EQ(controller.setLogLevel(peerAddress, LOG_LEVEL_INFO), -1);
    peer.stop();
    serving.join();
    EXPECT_EQ(controllerLines(), std::vector<std::string>{peerAddress + " setLogLevel error code:404"});
}

TEST_F(ControllerTest, TheLogSinkRouteSetsTheLoggersUdpSink) {
    // A plain UDP socket plays the log receiver. The zeroed address leaves the port at 0, so the
    // system picks a free one at bind() and getsockname() tells which.
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length);
    const unsigned short port = ntohs(local.sin_port);
    // After 5 seconds without a datagram recv() gives up with -1, so a sink that was not set fails
    // the test instead of blocking it.
    timeval timeout{5, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    ASSERT_EQ(controller.setLogUdpSink(address, "127.0.0.1", port), 0);
    // The server's own line about the new sink is the first to travel over it.
    const std::string expected = "onsetSysLogUdpServer server=127.0.0.1:" + std::to_string(port);
    std::string received;
    char datagram[2048];
    // Other log lines may share the sink, so up to 20 datagrams are looked at. assign() replaces
    // the previous one: the expected text must lie within a single datagram, and a failure prints
    // the last one received.
    for (int i = 0; i < 20 && received.find(expected) == std::string::npos; ++i) {
        const ssize_t n = ::recv(sock, datagram, sizeof datagram, 0);
        if (n <= 0) break;
        received.assign(datagram, static_cast<std::size_t>(n));
    }
    EXPECT_NE(received.find(expected), std::string::npos) << received;
    // The logger belongs to the shared engine, so its sink is switched off before the socket it
    // points to is closed.
    EXPECT_EQ(controller.setLogUdpSink(address, "", 0), 0);
    ::close(sock);
}
