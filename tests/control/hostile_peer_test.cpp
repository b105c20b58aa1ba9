// A hostile peer on the control port, through real sockets: compressed
// bodies, bodies left unread on a kept-alive connection (request smuggling),
// chunked and multipart uploads, a PUT without length, and slow clients that
// try to hold every worker or the server's stop.
#include <algorithm>
#include <atomic>
#include <future>

#include "ChildProcess.h"
#include "ControlFixture.h"
#include "ProcessFigures.h"
#include "RawHttp.h"
#include "ScratchDirectory.h"
#include "control/ControlHttpServer.h"

using namespace controltest;
using namespace rawhttp;
using namespace testsupport;

namespace {

// The initializer runs before main, so the environment is registered in time for GoogleTest to set
// it up ahead of the first test. GoogleTest owns the object from then on, so nothing here may
// delete it.
const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

int port() { return EngineEnvironment::port; }
RecordingObserver& observer() { return EngineEnvironment::observer; }
std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A connection from `source` (a loopback address) to 127.0.0.1:port.
int connectFrom(const char* source, int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialising leaves the local port at 0, so bind picks a free one and the same source
    // address can be used again and again.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

// Counts answers by their status-line prefix, so two answers on one connection give 2 and an empty
// string gives 0. It is a plain text search: a body containing the same prefix would be counted
// too.
std::size_t answersIn(const std::string& received) {
    std::size_t count = 0;
    for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1))
        ++count;
    return count;
}

// `count` bytes of zeros, gzip-compressed.
std::string gzipOfZeros(long long count) {
    // The pipeline keeps the uncompressed zeros out of this process; only the compressed bytes are
    // collected. If popen fails the result is empty, which the caller must check.
    std::string out;
    if (FILE* pipe = ::popen(("head -c " + std::to_string(count) + " /dev/zero | gzip -c -9").c_str(), "r")) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

std::string gzipOf(const std::string& text) {
    // The text travels through a file, not the command line, so its quotes and braces need no
    // shell escaping. The directory has to outlive the pipe that reads from it.
    ScratchDirectory scratch{"control"};
    const std::string path = scratch.path + "/plain";
    { std::ofstream(path, std::ios::binary) << text; }
    std::string out;
    if (FILE* pipe = ::popen(("gzip -c '" + path + "'").c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

bool sawKey4242() {
    // Matches the recorded form "name|address|value": the call name must stand at the start, while
    // the number may be anywhere after it.
    for (const std::string& call : observer().calls())
        if (call.find("onSetKey") == 0 && call.find("4242") != std::string::npos) return true;
    return false;
}

class HostilePeer : public ::testing::Test {
protected:
    // The observer is shared by the whole process, so results and recorded calls left by an
    // earlier test are reset here. The receive directory is new for each test, which lets a test
    // read an empty directory as "no file was written".
    void SetUp() override {
        observer().result = 0;
        observer().receiveResult = 0;
        observer().clear();
        observer().receiveDirectory = scratch.sub("in");
    }
    // A test may have removed the observer and then returned early on a failed assertion; putting
    // it back here keeps that from spoiling the tests after it.
    void TearDown() override { Oblinor::Engine::instance()->addControllerObserver(&observer()); }
    ScratchDirectory scratch{"control"};
};

TEST_F(HostilePeer, CompressedBodiesAreRefusedBeforeTheyAreRead) {
    const std::string body = gzipOf("{\"data\":\"inflated\"}");
    ASSERT_FALSE(body.empty());
    // Besides the plain names, the list holds an alias, an upper-case spelling and a list whose
    // second entry is the real coding, so a simple comparison with "gzip" would not pass.
    for (const std::string encoding : {"gzip", "deflate", "br", "x-gzip", "GZIP", "identity, gzip"}) {
        observer().clear();
        const std::string text = "POST /v1/device/customer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                 "Content-Type: application/json\r\nContent-Encoding: " + encoding +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(statusOf(roundTrip(port(), text)), 415) << encoding;
        // The status alone would not show whether a handler had run first; an empty call list
        // does.
        EXPECT_TRUE(observer().calls().empty()) << encoding;
    }
    // The upload too: its body would be inflated into the file.
    const std::string upload = "POST /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                               "Content-Type: application/octet-stream\r\nContent-Encoding: gzip\r\n"
                               "Content-Disposition: attachment; filename=\"bomb.bin\"\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(statusOf(roundTrip(port(), upload)), 415);
    EXPECT_TRUE(observer().calls().empty());
    EXPECT_TRUE(entriesOf(observer().receiveDirectory).empty());
    // Identity is no encoding at all.
    const std::string plain = "{\"data\":\"plain\"}";
    // The counterpart to the refusals: with identity the same route answers 200, so it is the
    // coding that is refused and not the mere presence of the header.
    EXPECT_EQ(request(port(), "POST", "/v1/device/customer", "application/json", plain, "Content-Encoding: identity\r\n"), 200);
}

TEST_F(HostilePeer, ADecompressionBombLeavesTheServersMemoryFlat) {
    ScratchDirectory peerDir{"control"};
    ::mkdir((peerDir.path + "/in").c_str(), 0700);
    // The server gets a process of its own so that the resident size measured is its alone,
    // without the compressed string and buffers held by this test.
    ChildProcess peer({CONTROL_PEER, "serve", peerDir.path});
    const std::string portLine = peer.waitForLine("PORT ", std::chrono::seconds(15));
    ASSERT_FALSE(portLine.empty());
    // Skips the five characters of "PORT ", so "PORT 8080" yields 8080.
    const int peerPort = std::atoi(portLine.c_str() + 5);
    // 256 MiB of zeros in about 250 KB, well within the bound on the wire.
    const std::string bomb = gzipOfZeros(256LL << 20);
    // The lower bound catches a gzip run that produced nothing. The upper bound makes sure a
    // refusal is due to the encoding and not to the size.
    ASSERT_GT(bomb.size(), 1000u);
    ASSERT_LT(bomb.size(), Oblinor::kMaxBodyBytes);
    // One ordinary request first, so that memory the server takes up on its first request is
    // already part of the baseline.
    ASSERT_EQ(request(peerPort, "GET", "/v1/device/configuration"), 200);
    const long before = residentKiB(peer.pid);
    // Not atomic, because the main thread touches it only before the sampler starts and after it
    // is joined. Reading it in between would be a data race.
    long peak = before;
    std::atomic<bool> sending{true};
    std::thread sampler([&] {
        while (sending) {
            peak = std::max(peak, residentKiB(peer.pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) {
        statuses.push_back(request(peerPort, "POST", "/v1/device/customer", "application/json", bomb,
                                   "Content-Encoding: gzip\r\n"));
    }
    sending = false;
    sampler.join();
    // A last reading after the join catches memory still held once the third answer is in, which
    // the 5 ms sampling may have missed.
    peak = std::max(peak, residentKiB(peer.pid));
    std::cout << "peak RSS KiB before=" << before << " peak=" << peak << "\n";
    EXPECT_EQ(statuses, (std::vector<int>{415, 415, 415}));
    // The margin is 32 MiB in KiB. One inflated body would be 256 MiB, eight times as much, so
    // ordinary allocation noise and real inflation are easy to tell apart.
    EXPECT_LT(peak, before + 32 * 1024) << "the body was inflated";
    EXPECT_EQ(peer.finish(), 0);
}

// A refused request whose body is itself a request, on a kept-alive
// connection, followed by the client's next request.
TEST_F(HostilePeer, RefusedBodiesAreNeverRunAsRequests) {
    // A complete request in itself: if the server took the unread body for the next request, it
    // would set key 4242, the value sawKey4242 looks for.
    const std::string smuggled = "PUT /v1/device?key=4242 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    const std::string next = "GET /v1/device/configuration HTTP/1.1\r\nHost: x\r\n\r\n";
    auto upload = [&](const std::string& target, const std::string& extra,
                      const std::string& type = "application/octet-stream") {
        // The declared length matches the smuggled bytes exactly, so the message is well formed
        // and a correct reader finds nothing left over after the body.
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type + "\r\n"
               "Content-Disposition: attachment; filename=\"evil.txt\"\r\n" + extra +
               "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
    };
    struct Row {
        const char* name;
        std::string request;
        int status;
        bool withObserver;
        int receiveResult;
    };
    // Two rows differ from the uploads. The oversized one declares one byte more than the limit
    // but sends only the smuggled request. The GET succeeds with 200, yet its body must not be run
    // either.
    const std::vector<Row> rows = {
        {"upload without observer", upload("/v1/device/file?k=v", ""), 400, false, 0},
        {"upload refused by the observer", upload("/v1/device/file?k=v", ""), 400, true, -1},
        {"upload without parameter", upload("/v1/device/file", ""), 400, true, 0},
        {"multipart upload", upload("/v1/device/file?k=v", "", "multipart/form-data; boundary=zz"), 415, true, 0},
        {"compressed upload", upload("/v1/device/file?k=v", "Content-Encoding: gzip\r\n"), 415, true, 0},
        {"announced too large", "PUT /v1/camera/configuration HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(Oblinor::kMaxBodyBytes + 1) + "\r\n\r\n" + smuggled,
         413, true, 0},
        {"a GET with a body", "GET /v1/device/configuration HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         200, true, 0},
    };
    for (const Row& row : rows) {
        observer().clear();
        observer().receiveResult = row.receiveResult;
        // Set before connecting, so the request already meets the observer, or the lack of one,
        // that its row asks for.
        Oblinor::Engine::instance()->addControllerObserver(row.withObserver ? &observer() : nullptr);
        const int sock = connectTo(port());
        ASSERT_GE(sock, 0);
        sendAll(sock, row.request);
        // The first answer is collected before `next` is sent. Both reads go into one string, so
        // the count below covers the whole exchange: 1 is the refusal alone, 2 would mean that the
        // smuggled request or the following one was answered as well.
        std::string received = receiveAll(sock, std::chrono::milliseconds(500));
        EXPECT_EQ(statusOf(received), row.status) << row.name << ": " << received.substr(0, 200);
        sendAll(sock, next);
        bool closed = false;
        received += receiveAll(sock, std::chrono::seconds(3), &closed);
        ::close(sock);
        Oblinor::Engine::instance()->addControllerObserver(&observer());
        EXPECT_FALSE(sawKey4242()) << row.name << ": the body ran as a request";
        EXPECT_EQ(answersIn(received), 1u) << row.name << ": " << received;
        EXPECT_TRUE(closed) << row.name << ": the connection stayed open with its body unread";
        EXPECT_TRUE(entriesOf(observer().receiveDirectory).empty()) << row.name;
    }
    // A request whose body was read in full keeps its connection.
    const int sock = connectTo(port());
    const std::string ring = "ring=1";
    // The six declared bytes are "ring=1", and the GET follows in the same write. Two answers
    // therefore show that the body ended exactly where its length said.
    sendAll(sock, "PUT /v1/device HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 6\r\n\r\n" + ring + next);
    bool closed = false;
    const std::string received = receiveAll(sock, std::chrono::milliseconds(500), &closed);
    ::close(sock);
    EXPECT_EQ(answersIn(received), 2u) << received;
    EXPECT_FALSE(closed);
}

TEST_F(HostilePeer, ChunkedAndMultipartUploadsAreRefusedBeforeAnythingIsOpened) {
    struct Row {
        const char* name;
        std::string headers;
        std::string body;
        int status;
    };
    const std::string disposition = "Content-Disposition: attachment; filename=\"up.bin\"\r\n";
    const std::vector<Row> rows = {
        {"chunked", "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n" + disposition,
         "5\r\nhello\r\n0\r\n\r\n", 411},
        // An endless chunk-size line: answered before it is read.
        {"endless chunk size", "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n" + disposition,
         std::string(1 << 20, 'f'), 411},
        {"multipart", "Content-Type: multipart/form-data; boundary=zz\r\n" + disposition + "Content-Length: 66\r\n",
         "--zz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nhello\r\n--zz--\r\n", 415},
        // A client that waits for "100 Continue" hears the refusal instead.
        {"chunked, expecting 100-continue",
         "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n" + disposition,
         "", 411},
    };
    for (const Row& row : rows) {
        observer().clear();
        const int sock = connectTo(port());
        ASSERT_GE(sock, 0);
        const auto start = Clock::now();
        // The row's headers end in a line break, so the one added here makes the blank line that
        // closes the header block. The body goes separately, since the refusal should depend on
        // the headers alone.
        sendAll(sock, "POST /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\n" + row.headers + "\r\n");
        sendAll(sock, row.body);
        bool closed = false;
        const std::string answer = receiveAll(sock, std::chrono::seconds(8), &closed);
        ::close(sock);
        EXPECT_EQ(statusOf(answer), row.status) << row.name << ": " << answer.substr(0, 200);
        // Well below the 8 seconds allowed for receiving, so a server that waits for the rest of a
        // body fails here even if it answers correctly in the end.
        EXPECT_LT(since(start), std::chrono::seconds(4)) << row.name;
        EXPECT_TRUE(closed) << row.name;
        EXPECT_TRUE(observer().calls().empty()) << row.name << ": " << ::testing::PrintToString(observer().calls());
        EXPECT_TRUE(entriesOf(observer().receiveDirectory).empty())
            << row.name << ": " << ::testing::PrintToString(entriesOf(observer().receiveDirectory));
    }
}

TEST_F(HostilePeer, APutWithoutLengthHasAnEmptyBody) {
    const auto start = Clock::now();
    const std::string answer = roundTrip(port(), "PUT /v1/device?ring=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_LT(since(start), std::chrono::seconds(2)) << "the server waited for a body that has no length";
    EXPECT_EQ(observer().calls(), std::vector<std::string>{"onSetRing|127.0.0.1|1"});
    // On a kept-alive connection the next request follows at once.
    const int sock = connectTo(port());
    // Both requests go out in one write. If the server took what follows the PUT for its body, the
    // GET would be swallowed and only one answer would come back.
    sendAll(sock, "PUT /v1/device?key=7 HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/device/configuration HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string both = receiveAll(sock, std::chrono::seconds(1));
    ::close(sock);
    EXPECT_EQ(answersIn(both), 2u) << both;
}

// A control peer in a process of its own; its port once it listens.
int startPeer(ChildProcess& peer) {
    // A peer that reports no port in time gives -1. Callers require a port above 0, which also
    // rejects a line without a number, since atoi returns 0 for it.
    const std::string line = peer.waitForLine("PORT ", std::chrono::seconds(15));
    return line.empty() ? -1 : std::atoi(line.c_str() + 5);
}

// Opens `count` connections from 127.0.0.1, each sending `start` at once.
std::vector<int> openAll(int peerPort, int count, const std::string& start) {
    std::vector<int> socks;
    for (int i = 0; i < count; ++i) {
        const int sock = connectTo(peerPort);
        // A failed connection is skipped, so the result may hold fewer than `count` sockets.
        if (sock < 0) continue;
        sendAll(sock, start);
        socks.push_back(sock);
    }
    return socks;
}

// Sends one byte on every socket each `period` until `stop` (errors ignored:
// the server may have dropped it).
void trickle(const std::vector<int>& socks, std::chrono::milliseconds period, const std::atomic<bool>& stop) {
    while (!stop) {
        // MSG_DONTWAIT keeps one full socket from delaying the others, and MSG_NOSIGNAL keeps a
        // connection closed by the server from ending the test process with SIGPIPE.
        for (int sock : socks) ::send(sock, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        // The pause is cut into 20 ms slices so that `stop` is noticed soon, even with a period of
        // 4 seconds.
        for (auto waited = std::chrono::milliseconds(0); waited < period && !stop; waited += std::chrono::milliseconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The header block is complete and promises a million bytes, so the server is left waiting in the
// body.
const std::string kSlowUpload = "POST /v1/device/file?name=slow HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Disposition: attachment; filename=\"slow.bin\"\r\nContent-Length: 1000000\r\n\r\n";
// Ends in the middle of a header line: each trickled "x" only lengthens the value, and the header
// block stays unfinished.
const std::string kSlowHeader = "GET /v1/device/configuration HTTP/1.1\r\nHost: x\r\nX-Slow: ";

TEST(HostilePeerLoad, SlowUploadsAndHeadersFromOneHostStopNobodyElse) {
    ScratchDirectory scratch{"control"};
    ::mkdir((scratch.path + "/in").c_str(), 0700);
    ChildProcess peer({CONTROL_PEER, "serve", scratch.path});
    const int peerPort = startPeer(peer);
    ASSERT_GT(peerPort, 0);
    std::vector<int> uploads = openAll(peerPort, 128, kSlowUpload);
    std::vector<int> headers = openAll(peerPort, 140, kSlowHeader);
    std::atomic<bool> stop{false};
    // Both threads read the socket vectors by reference, so the vectors must stay unchanged and
    // the sockets open until the joins. A descriptor closed earlier could be reused, and the bytes
    // would land on another connection.
    std::thread uploadTrickle([&] { trickle(uploads, std::chrono::seconds(4), stop); });
    std::thread headerTrickle([&] { trickle(headers, std::chrono::seconds(1), stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Probes from other peer addresses while the attack goes on.
    long long slowest = 0;
    int answered = 0;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.4", "127.0.0.2", "127.0.0.3"}) {
        const int sock = connectFrom(source, peerPort);
        ASSERT_GE(sock, 0) << source;
        const auto start = Clock::now();
        sendAll(sock, "GET /v1/device/configuration HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string answer = receiveAll(sock, std::chrono::seconds(8));
        ::close(sock);
        // The time includes the wait for the answer, so a probe left hanging counts with about
        // 8000 ms and breaks the limit below.
        slowest = std::max<long long>(slowest, since(start).count());
        if (statusOf(answer) == 200) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::cout << "probe from another address: slowest " << slowest << " ms, answered " << answered << " of 6\n";
    EXPECT_EQ(answered, 6);
    // "Promptly" against an attack that used to hold the probe for its whole
    // length (no answer within 8 s); the margin is for sanitizer builds.
    EXPECT_LT(slowest, 6000);

    stop = true;
    uploadTrickle.join();
    headerTrickle.join();
    for (int sock : uploads) ::close(sock);
    for (int sock : headers) ::close(sock);
    EXPECT_EQ(peer.finish(), 0);
}

TEST(HostilePeerLoad, StopReturnsWhileClientsTrickle) {
    ScratchDirectory scratch{"control"};
    ::mkdir((scratch.path + "/in").c_str(), 0700);
    ChildProcess peer({CONTROL_PEER, "serve", scratch.path});
    const int peerPort = startPeer(peer);
    ASSERT_GT(peerPort, 0);
    // A byte every second: never long enough for a read time-out.
    std::vector<int> uploads = openAll(peerPort, 16, kSlowUpload);
    std::vector<int> headers = openAll(peerPort, 16, kSlowHeader);
    // And downloads that are never read.
    { std::ofstream(scratch.path + "/big.bin", std::ios::binary) << std::string(64 << 20, 'd'); }
    // 64 MiB is more than socket buffers normally hold, so a server sending the file gets stuck
    // partway while nobody reads.
    std::vector<int> downloads = openAll(peerPort, 4, "GET /v1/device/file?name=big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        // The downloads are left out: their part is to stay silent and unread.
        std::vector<int> all = uploads;
        all.insert(all.end(), headers.begin(), headers.end());
        trickle(all, std::chrono::seconds(1), stop);
    });
    // Gives the slow requests time to be under way before the stop begins.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto start = Clock::now();
    // finish() runs on another thread so that this one can put a deadline on it.
    auto finished = std::async(std::launch::async, [&] { return peer.finish(); });
    const bool done = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Measured while the clients are still connected and trickling. Closing them first would free
    // the server by disconnection and prove nothing about its stop.
    const auto took = since(start);
    // Killing the peer lets the pending finish() return; otherwise the get() below could block for
    // good.
    if (!done) ::kill(peer.pid, SIGKILL);
    std::cout << "stop took " << took.count() << " ms with trickling clients\n";
    stop = true;
    dribble.join();
    for (int sock : uploads) ::close(sock);
    for (int sock : headers) ::close(sock);
    for (int sock : downloads) ::close(sock);
    // Collected before the assertion, so a failure returns with the threads ended and the sockets
    // closed.
    const int exitCode = finished.get();
    ASSERT_TRUE(done) << "stop waited on the trickling clients";
    EXPECT_EQ(exitCode, 0);
    // The 20 seconds above only separate a slow stop from a hang. A stop of 12 seconds would count
    // as done there and still fail here.
    EXPECT_LT(took, std::chrono::seconds(8));
}

}  // namespace
