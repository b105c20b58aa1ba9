// The controller against devices that answer early and close, compress, lie
// about sizes or never stop sending: every call returns -1 with one error
// line, the process lives on (SIGPIPE is left at its default here, as in any
// host program that does not ignore it) and memory stays bounded.
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "ControlFixture.h"
#include "LoopbackSockets.h"
#include "ProcessFigures.h"
#include "RawDevice.h"

using namespace controltest;
using testsupport::peakResidentKiB;
using testsupport::resetPeakRss;
using testsupport::residentKiB;
using testsupport::sendAll;

namespace {

// GoogleTest owns the registered object and deletes it, so nothing here frees it. The constant
// exists only so that registration runs during static initialisation, before the first test.
const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

constexpr std::size_t kMiB = 1024 * 1024;
// Far more than loopback's socket buffers hold, so the sender is still
// writing when the device closes.
constexpr std::size_t kLargeBody = 32 * kMiB;
// What a flooding device sends at most (the loops must end by themselves).
constexpr std::size_t kFlood = 256 * kMiB;

// `inflated` bytes of `fill` inside a JSON object, gzip-compressed.
std::string gzipBomb(std::size_t inflated) {
    z_stream stream{};
    // 15 asks for the largest window and the added 16 for a gzip header and trailer instead of
    // zlib ones, which is what Content-Encoding: gzip announces.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    // Runs deflate until it leaves room in the output buffer. A full buffer means more output may
    // be waiting, so stopping there would lose bytes; with Z_FINISH the same loop also writes out
    // the end of the stream.
    const auto feed = [&](const std::string& piece, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        stream.avail_in = static_cast<uInt>(piece.size());
        do {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, flush);
            out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    feed("{\"width\":7,\"pad\":\"", Z_NO_FLUSH);
    const std::string block(kMiB, 'a');
    // Counts whole blocks: 128 MiB gives 128 rounds, and a remainder below 1 MiB is dropped. The
    // text closes as valid JSON, so a reader that inflated all of it would parse it and find width
    // 7.
    for (std::size_t i = 0; i < inflated / kMiB; ++i) feed(block, Z_NO_FLUSH);
    feed("\"}", Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// Sends `head`, then `piece` again and again until the controller stops
// reading or `limit` bytes are out.
RawDevice::Behaviour flood(std::string head, std::string piece, std::size_t limit = kFlood) {
    // The strings are moved into the closure, which is called long after flood has returned.
    return [head = std::move(head), piece = std::move(piece), limit](int sock) {
        if (!RawDevice::readHead(sock) || !sendAll(sock, head)) return;
        // The limit is tested before each send and the head is not counted, so the total can pass
        // it by less than one piece. With 64 KiB pieces, 256 MiB takes 4096 rounds. The piece must
        // not be empty, or the count would stay at 0.
        for (std::size_t sent = 0; sent < limit && sendAll(sock, piece); sent += piece.size()) {
        }
    };
}

// Reads the request head, answers at once and closes, as a device does that
// refuses a body it will not read.
void answerEarlyAndClose(int sock) {
    // Only the head is read. The body stays unread, so the peer is still writing when the
    // connection goes down, and that is the write that can raise SIGPIPE.
    if (!RawDevice::readHead(sock)) return;
    sendAll(sock, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::shutdown(sock, SHUT_RDWR);
}

// Gives each test the shared engine's controller and a directory of its own. A failed assertion in
// SetUp skips the test body, but TearDown still runs.
class HostileDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EngineEnvironment::ready);
        char pattern[] = "/tmp/oblinor-hostile-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array,
        // and it holds the real name afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + scratch + "'").c_str()); }

    Controller& controller = *EngineEnvironment::controller;
    std::string scratch;
};

}  // namespace

// An unhandled SIGPIPE would end this whole process, so reaching the end of the test is itself
// part of the proof. The calls on this thread come first, then the controller's own thread, then
// the engine's server as the refusing side.
TEST_F(HostileDeviceTest, ADeviceThatAnswersEarlyAndClosesNeverKillsTheHost) {
    // This host leaves SIGPIPE at its default; the engine (with its control
    // server running) must not have changed that.
    struct sigaction action {};
    // With a null new action, sigaction only reports the current one. An ignored SIGPIPE would let
    // the test pass without proving anything.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
    ASSERT_EQ(action.sa_handler, SIG_DFL);
    sigset_t blocked;
    // A null set makes this a query too. A blocked signal would stay pending instead of killing
    // the process, and hide the failure just as an ignored one would.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    ASSERT_FALSE(::sigismember(&blocked, SIGPIPE));

    const std::string large(kLargeBody, 'x');
    const std::string largeFile = scratch + "/large.bin";
    std::ofstream(largeFile, std::ios::binary) << large;
    const struct {
        const char* name;
        std::function<int(const std::string& address)> call;
    } rows[] = {
        {"sendCustomerString", [&](const std::string& a) {
             std::string reply;
             return controller.sendCustomerString(a, large, reply);
         }},
        {"sendDeviceFile", [&](const std::string& a) { return controller.sendDeviceFile(a, "k", "v", largeFile, {}); }},
        {"setRtspClientStart", [&](const std::string& a) { return controller.setRtspClientStart(a, large); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Lives for one row only, so each call meets a fresh device.
        RawDevice device(answerEarlyAndClose);
        EXPECT_EQ(row.call(device.address()), -1);
    }

    // The real-time log line goes out on the controller's own thread.
    std::atomic<int> served{0};
    {
        RawDevice device(
            [&](int sock) {
                answerEarlyAndClose(sock);
                ++served;
            },
            2);
        std::shared_ptr<Controller> background = Engine::instance()->createController();
        ASSERT_NE(background, nullptr);
        // 0 here means only that the line was accepted. The device still answers 413, which this
        // return value cannot show, so the served counter tells whether both lines went out.
        EXPECT_EQ(background->sendRealTimeLog(device.address(), large), 0);
        EXPECT_EQ(background->sendRealTimeLog(device.address(), large), 0);
        // Bounds the wait, so that a line which is never sent fails the check below instead of
        // hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (served < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(served, 2);
        background.reset();  // waits for a send in progress
    }

    // Our own server closes too after refusing a body over its bound.
    std::string reply;
    EXPECT_EQ(controller.sendCustomerString(EngineEnvironment::address(), large, reply), -1);
    EXPECT_EQ(controller.setRing(EngineEnvironment::address(), true), 0) << "the server still answers";
}

TEST_F(HostileDeviceTest, AServerWritingToAClientThatLeftLivesOn) {
    const std::string path = scratch + "/served.bin";
    std::ofstream(path, std::ios::binary) << std::string(kLargeBody, 'z');
    // The observer is shared by every test on this engine, so the path is cleared again after the
    // loop.
    EngineEnvironment::observer.servedPath = path;
    for (int i = 0; i < 3; ++i) {
        const int sock = testsupport::connectTo(EngineEnvironment::port);
        ASSERT_GE(sock, 0);
        sendAll(sock, "GET /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\n\r\n");
        char some[4096];
        // Waiting for the first bytes makes sure the server has begun to send. At most 4096 of the
        // 32 MiB are taken, so the close hits it in mid-write.
        EXPECT_GT(::recv(sock, some, sizeof some, 0), 0);
        ::close(sock);  // with most of the file still to come
    }
    EngineEnvironment::observer.servedPath.clear();
    EXPECT_EQ(controller.setRing(EngineEnvironment::address(), true), 0);
}

// Each row pairs a device with a call and the log line it must cause. The loop below checks the
// return value, the growth in memory and that exactly one error was logged.
TEST_F(HostileDeviceTest, AnswersThatWouldFillMemoryFailWithOneErrorLine) {
    const std::string json = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    // Deflate shrinks at best about 1032 to 1, so this is some 130 KiB on the wire. A bound on
    // received bytes alone may not notice it; what counts is the size after inflating.
    const std::string bomb = gzipBomb(128 * kMiB);
    const std::string piece(64 * 1024, 'a');
    // The chunk size is hexadecimal: 10000 is 65536, the length of piece. Change the two together,
    // or the framing breaks and the row tests a malformed answer instead.
    const std::string chunk = "10000\r\n" + piece + "\r\n";
    const std::string target = scratch + "/target";
    ::mkdir(target.c_str(), 0700);
    const struct {
        const char* name;
        RawDevice::Behaviour device;
        std::function<int(Controller& controller, const std::string& address)> call;
        const char* operation;
        const char* error;  // the start of the text after " error:"
    } rows[] = {
        {"a 128 MiB gzip bomb",
         [&](int sock) {
             if (RawDevice::readHead(sock))
                 sendAll(sock, json + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                                   "\r\nConnection: close\r\n\r\n" + bomb);
         },
         [](Controller& c, const std::string& a) {
             CameraConfiguration camera;
             return c.getCameraConfiguration(a, camera);
         },
         "getCameraConfiguration", "[json.exception.parse_error"},
        {"an endless chunked answer", flood(json + "Transfer-Encoding: chunked\r\n\r\n", chunk),
         [](Controller& c, const std::string& a) {
             std::string reply;
             return c.sendCustomerString(a, "hi", reply);
         },
         "sendCustomerString", "AnswerTooLarge"},
        {"a length of 4 GiB", flood(json + "Content-Length: 4294967296\r\n\r\n", piece),
         [](Controller& c, const std::string& a) {
             // The announced length is 2 to the power 32, which would become 0 if cut to 32 bits.
             // The device sends 256 MiB at most, so the announced body never completes.
             SpeakerConfiguration speaker;
             return c.getSpeakerConfiguration(a, speaker);
         },
         "getSpeakerConfiguration", "AnswerTooLarge"},
        {"an endless header line", flood("HTTP/1.1 200 OK\r\nX-Pad: ", piece),
         [](Controller& c, const std::string& a) {
             // The head ends inside a header value with no line break, so every further piece
             // lengthens that same line.
             MicrophoneConfiguration microphone;
             return c.getMicrophoneConfiguration(a, microphone);
         },
         "getMicrophoneConfiguration", "AnswerTooLarge"},
        // 16 MiB of fields are some 2 million of them: far past the bound.
        {"endless header fields", flood("HTTP/1.1 200 OK\r\n", "X-Pad: a\r\n", 16 * kMiB),
         [](Controller& c, const std::string& a) {
             std::vector<RtspServerUrlInfo> urls;
             return c.getRtspServerUrl(a, urls);
         },
         "getRtspServerUrl", "AnswerTooLarge"},
        {"a download with an endless header line", flood("HTTP/1.1 200 OK\r\nX-Pad: ", piece),
         [&](Controller& c, const std::string& a) {
             // A download writes its body to a file, so the bound on the header has to hold on
             // this path as well.
             std::string name;
             return c.getDeviceFile(a, "k", "v", target, name);
         },
         "getDeviceFile", "AnswerTooLarge"},
        {"a chunked download",
         flood("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
               chunk),
         [&](Controller& c, const std::string& a) {
             // Chunked framing as such is refused for a download, whereas sendCustomerString
             // accepts it within the bound, so the error differs from the endless chunked answer
             // above.
             std::string name;
             return c.getDeviceFile(a, "k", "v", target, name);
         },
         "getDeviceFile", "ChunkedAnswer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawDevice device(row.device);
        // Taken before the call, so that only lines logged for this row are counted.
        const std::size_t mark = logMark();
        // The peak is otherwise kept for the life of the process, and an earlier, higher one would
        // count against this row. Reset it first, then read the starting value.
        resetPeakRss();
        const long before = residentKiB();
        EXPECT_EQ(row.call(controller, device.address()), -1);
        const long growthKb = peakResidentKiB() - before;
        std::printf("[ figures  ] %s: peak RSS +%ld KiB\n", row.name, growthKb);
        // 48 MiB, expressed in KiB. The device runs in this process too, so its own buffers count.
        // The limit lies well below the 128 MiB of the bomb and the 256 MiB of a flood.
        EXPECT_LT(growthKb, 48 * 1024) << "memory grew with what the device sent";
        std::vector<std::string> errors;
        for (const auto& line : messagesSince(mark, kControllerTag))
            if (line.find(" error") != std::string::npos) errors.push_back(line);
        EXPECT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        if (!errors.empty()) {
            // rfind from position 0 matches only at the start of the line, so address, operation
            // and error must follow one another exactly; what comes after them is free.
            EXPECT_EQ(errors[0].rfind(device.address() + " " + row.operation + " error:" + row.error, 0), 0u)
            << errors[0];
        }
    }
}

TEST_F(HostileDeviceTest, AnAnswerAtTheBoundStillArrives) {
    // {"data":"..."} of exactly 1 MiB, in one piece and in chunks.
    const std::string text(kMiB - 11, 'r');
    EngineEnvironment::observer.customerReply = text;
    std::string reply;
    EXPECT_EQ(controller.sendCustomerString(EngineEnvironment::address(), "hi", reply), 0);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of text.
    EXPECT_TRUE(reply == text) << reply.size();
    EngineEnvironment::observer.customerReply.clear();

    const std::string body = "{\"data\":\"" + text + "\"}";
    RawDevice device([&](int sock) {
        if (!RawDevice::readHead(sock)) return;
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Gives 256 chunks of 4096 bytes. Their framing adds 8 bytes each, 2048 in all, so the
        // bytes on the wire exceed 1 MiB and the bound has to count the body alone.
        for (std::size_t at = 0; at < body.size(); at += 4096) {
            const std::string piece = body.substr(at, 4096);
            char size[16];
            // HTTP writes chunk sizes in hexadecimal, so a full piece is announced as 1000.
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            answer += size + piece + "\r\n";
        }
        sendAll(sock, answer + "0\r\n\r\n");
        RawDevice::finish(sock);
    });
    // Otherwise the text left by the first call could satisfy the comparison below.
    reply.clear();
    const std::size_t mark = logMark();
    EXPECT_EQ(controller.sendCustomerString(device.address(), "hi", reply), 0)
        << ::testing::PrintToString(messagesSince(mark, kControllerTag));
    EXPECT_TRUE(reply == text) << reply.size();
}
