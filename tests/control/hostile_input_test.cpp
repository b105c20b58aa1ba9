// Hostile input on the control port of a real engine: the bounds on headers,
// bodies and parameters, garbage bytes, slow clients, texts that are not
// UTF-8 and absurd numbers. Every answer is one the routes or HTTP define, and
// the server keeps answering everyone else meanwhile.
#include <algorithm>
#include <atomic>
#include <random>

#include "ControlFixture.h"
#include "RawHttp.h"
#include "ScratchDirectory.h"
#include "control/ControlHttpServer.h"

using namespace controltest;
using namespace rawhttp;
using namespace testsupport;

namespace {

// Registered before main starts, so the engine is up before the first test. GoogleTest deletes the
// object.
const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

int port() { return EngineEnvironment::port; }
const std::string kForm = "application/x-www-form-urlencoded";

// The server still answers an ordinary request.
void expectServing() {
    EXPECT_EQ(request(port(), "GET", "/v1/device/configuration"), 200) << "the server stopped answering";
}

// Nothing is escaped, so the text must hold no quote or backslash of its own. The UTF-8 test
// relies on this to get raw bytes into a body.
std::string json(const std::string& member, const std::string& text) { return "{\"" + member + "\":\"" + text + "\"}"; }

class HostileInput : public ::testing::Test {
protected:
    // The observer is static and outlives each test, so its result and recorded calls are reset
    // here. Its customerReply is not, which is why a test that sets it clears it itself.
    void SetUp() override {
        observer().result = 0;
        observer().clear();
        observer().receiveDirectory = scratch.sub("in");
    }
    static RecordingObserver& observer() { return EngineEnvironment::observer; }
    ScratchDirectory scratch{"control"};
};

// Tries the body bound in three ways: announced by Content-Length, found out while reading chunks,
// and just kept. Each refusal must be a 413, and the server must go on serving.
TEST_F(HostileInput, BodiesOfTheControlRoutesAreBounded) {
    // One byte over the bound, the smallest body that must be refused.
    const std::string big(Oblinor::kMaxBodyBytes + 1, 'a');
    // Announced too large: 413 before a byte of the body is sent.
    const int sock = connectTo(port());
    ASSERT_GE(sock, 0);
    // Only the headers go out, so the answer can rest on nothing but the announced length.
    sendAll(sock, "PUT /v1/camera/configuration HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(big.size()) + "\r\n\r\n");
    bool closed = false;
    const std::string answer = receiveAll(sock, std::chrono::seconds(5), &closed);
    ::close(sock);
    EXPECT_EQ(statusOf(answer), 413) << answer;
    EXPECT_TRUE(closed) << "the unread body must not be taken for the next request";

    // Absurd lengths as the library reads them: a sign wraps to a huge length.
    for (const std::string length : {"99999999999999999999", "-1", "18446744073709551615"}) {
        // The first length does not fit in 64 bits and the last is the largest that does. No body
        // follows, so a server that tried to read one would run into the time limit instead of
        // answering.
        const std::string text = "POST /v1/device/customer HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + length + "\r\n\r\n";
        EXPECT_EQ(statusOf(roundTrip(port(), text, std::chrono::seconds(5))), 413) << length;
    }

    // Chunked: cut off once the bound is passed.
    std::string chunked = "POST /v1/device/customer HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    // The loop runs until at least 64 KiB more than the refused size has been queued, so the bound
    // is passed well before the closing chunk. 10000 is hexadecimal for 65536.
    for (std::size_t sent = 0; sent < big.size() + 65536; sent += 65536) chunked += "10000\r\n" + std::string(65536, 'a') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(statusOf(roundTrip(port(), chunked)), 413);

    // Within the bound a body is read as before.
    observer().clear();
    // The JSON wrapper adds 11 bytes to the payload, which leaves the body 5 bytes below the
    // bound.
    const std::string payload(Oblinor::kMaxBodyBytes - 16, 'b');
    EXPECT_EQ(request(port(), "POST", "/v1/device/customer", "application/json", json("data", payload)), 200);
    // This body is not JSON, which other tests see answered with 500. A 413 shows that the size is
    // judged before the content.
    EXPECT_EQ(request(port(), "PUT", "/v1/camera/configuration", "application/json", big), 413);
    expectServing();
}

TEST_F(HostileInput, HeadersAreBounded) {
    std::string many;
    // The comparison includes the bound, so this makes one field more than allowed, even before
    // counting those the request adds itself.
    for (std::size_t i = 0; i <= Oblinor::kMaxHeaderFields; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(request(port(), "GET", "/v1/device/configuration", "", "", many), 400);
    std::string few;
    // Ten fields are left free for the ones the request helper sends on its own.
    for (std::size_t i = 0; i < Oblinor::kMaxHeaderFields - 10; ++i) few += "X-F" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(request(port(), "GET", "/v1/device/configuration", "", "", few), 200);

    std::string large;
    // Six lines of 7000 bytes make about 42000. One such line alone is accepted below, so it is
    // the sum that gets refused.
    for (int i = 0; i < 6; ++i) large += "X-Large" + std::to_string(i) + ": " + std::string(7000, 'x') + "\r\n";
    EXPECT_EQ(request(port(), "GET", "/v1/device/configuration", "", "", large), 400);
    EXPECT_EQ(request(port(), "GET", "/v1/device/configuration", "", "", "X-One: " + std::string(7000, 'x') + "\r\n"), 200);

    // A header line that never ends is not collected without bound: the
    // connection is answered 400 or dropped once the bound is passed.
    const int sock = connectTo(port());
    ASSERT_GE(sock, 0);
    sendAll(sock, "GET /v1/device/configuration HTTP/1.1\r\nX-Endless: ");
    bool closed = false;
    // Sends 256 KiB at most, so the test ends even if the server never reacts.
    for (int i = 0; i < 64 && !closed; ++i) {
        if (!sendAll(sock, std::string(4096, 'y'))) break;
        pollfd entry{sock, POLLIN, 0};
        // With a time-out of 0 this only looks. Readable means an answer or a closed connection,
        // and either is a reason to stop writing.
        closed = ::poll(&entry, 1, 0) > 0;
    }
    const std::string answer = receiveAll(sock, std::chrono::seconds(5), &closed);
    ::close(sock);
    // An empty answer is accepted because a connection reset while data is still arriving can
    // discard the 400 before it is read.
    EXPECT_TRUE(answer.empty() || statusOf(answer) == 400) << answer.substr(0, 200);
    // A request line longer than the library's 8 KiB: its own 414.
    EXPECT_EQ(request(port(), "GET", "/v1/device/configuration?" + std::string(9000, 'q')), 414);
    expectServing();
}

TEST_F(HostileInput, TheNumberOfParametersIsBounded) {
    // Builds exactly count parameters, with ring as the first: 3 gives ring=1&p1=1&p2=1.
    auto form = [](std::size_t count) {
        std::string text = "ring=1";
        for (std::size_t i = 1; i < count; ++i) text += "&p" + std::to_string(i) + "=1";
        return text;
    };
    EXPECT_EQ(request(port(), "PUT", "/v1/device", kForm, form(Oblinor::kMaxParameters)), 200);
    // Drops the call recorded for the accepted request, so that the empty list below speaks for
    // the refused one alone.
    observer().clear();
    EXPECT_EQ(request(port(), "PUT", "/v1/device", kForm, form(Oblinor::kMaxParameters + 1)), 400);
    EXPECT_TRUE(observer().calls().empty());
    // Query and form body count together.
    EXPECT_EQ(request(port(), "PUT", "/v1/device?a=1&b=2", kForm, form(Oblinor::kMaxParameters - 1)), 400);
    // A form body over the library's 8 KiB: its own 413.
    EXPECT_EQ(request(port(), "PUT", "/v1/device", kForm, "ring=1&x=" + std::string(9000, 'x')), 413);
    expectServing();
}

// Opens all connections before reading from any, so the garbage is pending at the server together.
// Ordinary requests must work while it is pending and after it is gone.
TEST_F(HostileInput, GarbageBytesGetAnErrorOrAClosedConnection) {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // input number means the same bytes on the next run.
    std::mt19937 generator(8);
    // The first entry states its length, 11, because it contains zero bytes at which a plain
    // literal would end.
    const std::vector<std::string> fixed = {
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello
        std::string(1, '\0') + std::string(300, '\xff'),
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "BREW /v1/device HTTP/1.1\r\n\r\n",
        "PUT /v1/device HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "POST /v1/device/customer HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n",
        "\r\n\r\n\r\n",
        std::string(20000, '\n'),
    };
    std::vector<std::string> inputs = fixed;
    for (int i = 0; i < 40; ++i) {
        // Between 1 and 3000 bytes long, so no input is empty.
        std::string bytes(1 + generator() % 3000, '\0');
        for (char& c : bytes) c = static_cast<char>(generator());
        // Every other input gets a valid request line, so that its garbage reaches the header
        // parsing instead of failing on the first line.
        if (i % 2 == 0) bytes = "PUT /v1/device HTTP/1.1\r\n" + bytes;
        inputs.push_back(bytes);
    }
    // All at once: each is answered with an error and closed, or dropped by
    // the time-outs (5 s per read, 10 s for a request's headers).
    std::vector<int> socks;
    for (const std::string& input : inputs) {
        socks.push_back(connectTo(port()));
        ASSERT_GE(socks.back(), 0);
        // The result is not checked: the server may close before it has taken the whole input, and
        // that is an allowed outcome.
        sendAll(socks.back(), input);
    }
    expectServing();
    // One deadline serves all connections. They wait side by side at the server, so the whole loop
    // takes about as long as the slowest of them and not the sum.
    const auto deadline = Clock::now() + Oblinor::kHeaderDeadline + std::chrono::seconds(5);
    for (std::size_t i = 0; i < socks.size(); ++i) {
        bool closed = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Once the deadline has passed, 1 ms remains for each socket, enough to notice a
        // connection that was closed earlier.
        const std::string answer = receiveAll(socks[i], std::max(left, std::chrono::milliseconds(1)), &closed);
        ::close(socks[i]);
        EXPECT_TRUE(closed) << "input " << i << " was never dropped";
        const int status = statusOf(answer);
        // Empty means dropped without an answer. A 200 would mean that garbage was taken for a
        // request.
        EXPECT_TRUE(answer.empty() || status == 400 || status == 404 || status == 413 || status == 414 || status == 500)
            << "input " << i << ": " << answer.substr(0, 100);
    }
    expectServing();
}

// Ordinary requests while `busy` is true; the slowest of them in milliseconds.
long long servedMeanwhile(const std::atomic<bool>& busy, int& failures) {
    long long slowest = 0;
    int count = 0;
    // The count ends the loop even if busy is never cleared; with 20 ms between requests that
    // takes at least 40 seconds.
    while (busy && count < 2000) {
        const auto start = Clock::now();
        if (request(port(), "GET", "/v1/device/configuration") != 200) ++failures;
        slowest = std::max<long long>(
            slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        ++count;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return slowest;
}

// Two kinds of slow client run into two different limits: the dribbling ones into the deadline for
// all headers, the stalled ones into the time-out of a single read. Meanwhile a second thread
// measures how long ordinary requests take.
TEST_F(HostileInput, SlowClientsAreDroppedAndHoldUpNobody) {
    // More slow clients than the library's worker pool had, each dribbling its
    // headers a byte a second, and as many whose body never completes.
    constexpr int kSlow = 16;
    std::vector<int> dribbling;
    std::vector<int> stalled;
    for (int i = 0; i < kSlow; ++i) {
        dribbling.push_back(connectTo(port()));
        stalled.push_back(connectTo(port()));
        // The body stops after 7 of the announced 100 bytes and nothing more is sent, so the
        // server waits for a read that brings nothing.
        sendAll(stalled.back(), "PUT /v1/camera/configuration HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: 100\r\n\r\n{\"hue\":");
    }
    std::atomic<bool> busy{true};
    int failures = 0;
    long long slowest = 0;
    // Both results are written by this thread and read only after the join. Only busy is shared
    // while it runs, hence atomic.
    std::thread meanwhile([&] { slowest = servedMeanwhile(busy, failures); });

    // The text has no closing blank line and is over 100 bytes long. At one byte a second it is
    // not used up before the loop gives up, so the headers never complete.
    const std::string header = "GET /v1/device/configuration HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 's');
    const auto start = Clock::now();
    std::vector<bool> dropped(kSlow, false);
    std::size_t next = 0;
    // Ends when every client is dropped, or 8 seconds after the header deadline if some are not.
    while (Clock::now() - start < Oblinor::kHeaderDeadline + std::chrono::seconds(8) &&
           std::count(dropped.begin(), dropped.end(), true) < kSlow) {
        for (int i = 0; i < kSlow; ++i) {
            if (dropped[i]) continue;
            pollfd entry{dribbling[i], POLLIN, 0};
            // Nothing complete was ever asked, so a readable socket means an error answer or a
            // close. A failed send says the same.
            if (::poll(&entry, 1, 0) > 0 || !sendAll(dribbling[i], std::string(1, header[next % header.size()])))
                dropped[i] = true;
        }
        ++next;
        // One byte a second stays well inside the 5 second read time-out. Each read succeeds, so
        // only the deadline for the headers as a whole can end these connections.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Taken before the answers are collected, since those reads may wait up to 3 seconds per
    // client and would spoil the measurement.
    const auto dribbleEnd = Clock::now();
    for (int i = 0; i < kSlow; ++i) {
        bool closed = false;
        const std::string answer = receiveAll(dribbling[i], std::chrono::seconds(2), &closed);
        EXPECT_TRUE(closed) << "a client dribbling its headers was not dropped";
        EXPECT_TRUE(answer.empty() || statusOf(answer) == 400) << answer;
        // The body that never completes: dropped by the read time-out (5 s) long since.
        const std::string stalledAnswer = receiveAll(stalled[i], std::chrono::seconds(1), &closed);
        EXPECT_TRUE(closed) << "a client whose body never completes was not dropped";
        EXPECT_TRUE(stalledAnswer.empty() || statusOf(stalledAnswer) == 400) << stalledAnswer;
        ::close(dribbling[i]);
        ::close(stalled[i]);
    }
    // Must come before the join, which would otherwise last until the request count runs out.
    busy = false;
    meanwhile.join();
    // One second tighter than the loop's own limit, so a loop that ran out of time fails here too.
    EXPECT_LT(dribbleEnd - start, Oblinor::kHeaderDeadline + std::chrono::seconds(7));
    EXPECT_EQ(failures, 0);
    // Far below the 5 s that a held worker pool would cost.
    EXPECT_LT(slowest, 2500) << "other clients waited behind the slow ones";
    expectServing();
}

// Silent connections and kept-alive ones that have gone quiet are both held open while ordinary
// requests are timed. A server that tied up a worker for each would make those requests wait.
TEST_F(HostileInput, IdleConnectionsHoldUpNobody) {
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(connectTo(port()));
    // A kept-alive connection that has had one request and then sits idle.
    for (int i = 0; i < 16; ++i) {
        sendAll(idle[i], "GET /v1/device/configuration HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    const auto start = Clock::now();
    // 50 requests in 2.5 seconds allow 50 ms each on average, so a single wait for a 5 second read
    // time-out would already fail the check.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(request(port(), "GET", "/v1/device/configuration"), 200);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500)) << "requests waited behind idle connections";
    for (int sock : idle) ::close(sock);
}

TEST_F(HostileInput, TextsThatAreNotUtf8GetAClearAnswer) {
    // Holds three kinds of fault: FF and FE, which never occur in UTF-8, C3 without the
    // continuation byte it calls for, and ED A0 80, an encoded surrogate. The plain letters around
    // them show whether the text survives whole.
    const std::string bad = "a\xff\xfe\xc3(\xed\xa0\x80z";
    struct Row {
        std::string method, target, body;
        int status;
    };
    // The bad bytes stand in a value in the first five rows and in a member name in the last.
    const std::vector<Row> rows = {
        {"POST", "/v1/device/customer", json("data", bad), 500},
        {"POST", "/v1/device/realtime/log", json("log", bad), 500},
        {"PUT", "/v1/device/rtsp/client?start=true", json("rtsp_server_address", bad), 500},
        {"PUT", "/v1/camera/configuration", json("codec_type", bad), 500},
        {"POST", "/v1/device/log", "{\"server\":\"" + bad + "\",\"port\":1}", 500},
        {"PUT", "/v1/device/channel?join=true", "{\"type\":1,\"" + bad + "\":1}", 500},
    };
    for (const Row& row : rows) {
        const std::string answer = roundTrip(port(), row.method + " " + row.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                    "Content-Type: application/json\r\nContent-Length: " +
                                                    std::to_string(row.body.size()) + "\r\n\r\n" + row.body);
        EXPECT_EQ(statusOf(answer), row.status) << row.target;
        // The marker ties the 500 to an exception that was caught and reported, not to some other
        // failure.
        EXPECT_NE(answer.find("EXCEPTION_WHAT"), std::string::npos) << row.target;
    }
    // Percent-encoded in parameters: names and values reach the observer as bytes.
    const std::string encoded = "a%FF%FE%C3(%ED%A0%80z";
    EXPECT_EQ(request(port(), "PUT", "/v1/device", "application/x-www-form-urlencoded", "ring=" + encoded), 200);
    // As a name the bytes match no parameter of the route, so this is a 400, while as the value of
    // ring they were accepted.
    EXPECT_EQ(request(port(), "PUT", "/v1/device", "application/x-www-form-urlencoded", encoded + "=1"), 400);
    EXPECT_EQ(request(port(), "PUT", "/v1/device/log", "application/x-www-form-urlencoded", "level=" + encoded), 400);
    // Nothing creates this file, so the download ends in 400 whatever the parameters hold.
    observer().servedPath = scratch.path + "/none";
    EXPECT_EQ(request(port(), "GET", "/v1/device/file?" + encoded + "=" + encoded), 400);
    // The observer's own reply that is not UTF-8 cannot be serialised: 500.
    observer().customerReply = bad;
    EXPECT_EQ(request(port(), "POST", "/v1/device/customer", "application/json", json("data", "x")), 500);
    observer().customerReply.clear();
    // A stored file name that is not UTF-8 is still a name.
    observer().clear();
    const std::string upload = "POST /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                               "Content-Type: application/octet-stream\r\nContent-Length: 3\r\n"
                               "Content-Disposition: attachment; filename=\"" + bad + "\"\r\n\r\nabc";
    EXPECT_EQ(statusOf(roundTrip(port(), upload)), 200);
    // The lookup uses the raw bytes, so it succeeds only if the name was stored unchanged. The
    // size is that of the body, abc.
    EXPECT_EQ(fileSize(observer().receiveDirectory + "/" + bad), 3);
    expectServing();
}

// Works out the expected result of each text with its own parser and compares it with what the
// routes answer and the observer records. Upload lengths and JSON integers follow, each with rules
// of their own.
TEST_F(HostileInput, AbsurdNumbersInEveryNumberParameter) {
    const std::vector<std::string> absurd = {
        "99999999999999999999", "-99999999999", "  +12x", "-", "", "9223372036854775808", "-9223372036854775809",
        "2147483648", "-2147483649", "+", " ", "0x10", "1e9", "%00", "12%0A", "--1", "+-1"};
    // States the rule the routes are held to: leading blanks and one sign are allowed, text after
    // the digits is ignored, and the value must fit in 32 bits. So 0x10 gives 0, 1e9 gives 1 and
    // 12 with a line break gives 12, while --1 has no digits to read and 2147483648 is out of
    // range.
    auto parses = [](const std::string& text, int& value) {
        const std::string decoded = text == "%00" ? std::string(1, '\0') : text == "12%0A" ? "12\n" : text;
        // strtoll sets errno on overflow but does not clear it on success, so an old error would
        // spoil the result.
        errno = 0;
        char* end = nullptr;
        const long long parsed = std::strtoll(decoded.c_str(), &end, 10);
        // Cut to 32 bits before the range is checked, so value means something only when the
        // function returns true.
        value = static_cast<int>(parsed);
        return end != decoded.c_str() && errno == 0 && parsed >= INT32_MIN && parsed <= INT32_MAX;
    };
    for (const std::string& text : absurd) {
        int value = 0;
        const bool ok = parses(text, value);
        const std::string form = "application/x-www-form-urlencoded";
        // A bare plus in a form stands for a space, so a leading one has to travel as %2B: +-1
        // becomes %2B-1. The two texts that contain a percent sign are encoded already and go out
        // as they are.
        const std::string encoded = text == " " ? "%20" : text == "  +12x" ? "%20%20%2B12x" : text[0] == '+' ? "%2B" + text.substr(1) : text;
        observer().clear();
        // key and progress: a failure counts as 0, the answer is 200.
        EXPECT_EQ(request(port(), "PUT", "/v1/device", form, "key=" + encoded), 200) << text;
        EXPECT_EQ(request(port(), "PUT", "/v1/device/upgrade", form, "progress=" + encoded), 200) << text;
        // Comparing the whole list also checks the order and that each request caused exactly one
        // call. For 1e9 both entries end in 1, for 2147483648 both in 0.
        EXPECT_EQ(observer().calls(), (std::vector<std::string>{
                                          "onSetKey|127.0.0.1|" + std::to_string(ok ? value : 0),
                                          "onReceiveDeviceUpgradeProgress|127.0.0.1|" + std::to_string(ok ? value : 0)}))
            << text;
        // status and level: a failure is 400.
        EXPECT_EQ(request(port(), "PUT", "/v1/device/rtsp/server", form, "status=" + encoded), ok ? 200 : 400) << text;
        EXPECT_EQ(request(port(), "PUT", "/v1/device/rtsp/client", form, "status=" + encoded), ok ? 200 : 400) << text;
        EXPECT_EQ(request(port(), "PUT", "/v1/device/log", form, "level=" + encoded), ok ? 200 : 400) << text;
    }
    // Some of the texts above are accepted as a level, and the engine is shared, so the level is
    // set to a known value for what follows.
    Oblinor::Engine::instance()->setLogLevel(LOG_LEVEL_DEBUG);
    // The upload's Content-Length: what is not a length is refused before the observer.
    for (const std::string length : {"99999999999999999999", "-5", "-", "", "abc", "9223372036854775808"}) {
        observer().clear();
        // The headers are complete but no body follows, so the 400 has to come from the length
        // alone.
        const std::string text = "POST /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                 "Content-Type: application/octet-stream\r\nContent-Length: " + length + "\r\n\r\n";
        EXPECT_EQ(statusOf(roundTrip(port(), text, std::chrono::seconds(6))), 400) << length;
        EXPECT_TRUE(observer().calls().empty()) << length;
    }
    // JSON integers beyond 64 bits are integers cut to their low 32 bits; a
    // number beyond a double is not JSON (500).
    EXPECT_EQ(request(port(), "PUT", "/v1/camera/configuration", "application/json", "{\"hue\":1e400}"), 500);
    observer().clear();
    // The low 32 bits of this number are 4E3F0AD2 in hexadecimal, which is the 1312754386 expected
    // below.
    EXPECT_EQ(request(port(), "PUT", "/v1/camera/configuration", "application/json", "{\"hue\":123456789012345678901234567890}"), 200);
    // One below the smallest 64-bit integer. Its low 32 bits in two's complement are all ones,
    // hence -1.
    EXPECT_EQ(request(port(), "PUT", "/v1/camera/configuration", "application/json", "{\"hue\":-9223372036854775809}"), 200);
    // This is 2 to the power 64 plus 1, and its low 32 bits are 1.
    EXPECT_EQ(request(port(), "PUT", "/v1/device/channel?join=true", "application/json", "{\"type\":18446744073709551617}"), 200);
    // The body names only hue, so the other fields are the same in both camera entries and the
    // eighth alone differs.
    EXPECT_EQ(observer().calls(), (std::vector<std::string>{
                                      "onSetCameraConfiguration|127.0.0.1|1920,1080,30,-1,0,0,0,1312754386,0,H264",
                                      "onSetCameraConfiguration|127.0.0.1|1920,1080,30,-1,0,0,0,-1,0,H264",
                                      "onNoticeChannelJoin|127.0.0.1|1"}));
    observer().clear();
    // The largest unsigned 64-bit value still fits in 64 bits, yet it is cut the same way: 32 ones
    // read as a signed number are -1.
    EXPECT_EQ(request(port(), "PUT", "/v1/device/channel?join=true", "application/json", "{\"type\":18446744073709551615}"), 200);
    EXPECT_EQ(observer().calls(), std::vector<std::string>{"onNoticeChannelJoin|127.0.0.1|-1"}) << "cut to 32 bits";
    expectServing();
}

}  // namespace
