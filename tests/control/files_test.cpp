// File transfer in both directions against a real engine: sizes around the
// pieces and blocks (32 KiB, 256 KiB) with checksums, hostile names, peers that go away mid-transfer,
// empty paths and the log lines of both ends.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "ControlFixture.h"
#include "FileContents.h"
#include "LoopbackSockets.h"
#include "RawDevice.h"
#include "ScratchDirectory.h"

using namespace controltest;
using namespace testsupport;

namespace {

// The engine is started once for all tests here, and each test has to set up the shared observer
// for itself. The constant exists only so that its initialiser performs the registration before
// the tests run.
const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// stat follows symbolic links, so a dangling link counts as absent, and so does a path that cannot
// be examined.
bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// FNV-1a, enough to tell two contents apart.
uint64_t checksum(const std::string& data) {
    uint64_t hash = 1469598103934665603ull;
    // Each byte is mixed in before the multiplication, which makes the result depend on byte order
    // as well as on values. The product wraps modulo 2^64, which is well defined for unsigned
    // types, and unsigned char keeps bytes above 127 from being sign-extended.
    for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// Reads until the peer closes or `timeout` passes.
std::string receiveAll(int sock, std::chrono::milliseconds timeout) {
    // Splits milliseconds into the two fields of timeval: 1500 ms becomes 1 s and 500000 us. The
    // limit applies to each recv separately, so a peer that keeps sending can hold the loop for
    // longer in total.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buffer[4096];
    // Zero means the peer closed and a negative value a timeout or an error. Both end the loop and
    // return what has arrived, so callers judge by the content.
    for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// A one-shot HTTP peer on a free loopback port: reads one request head and
// writes `answer`, then closes the connection.
class OneShotPeer {
public:
    // The listener is open before the thread starts and before the constructor returns, so a
    // client may connect at once; its connection waits in the backlog until accept takes it. The
    // answer is moved into the thread's closure and needs nothing from the caller afterwards.
    explicit OneShotPeer(std::string answer) {
        listener = listenOnLoopback(port, 4);
        serving = std::thread([this, answer = std::move(answer)] {
            const int client = ::accept(listener, nullptr, nullptr);
            // Reached when the destructor shuts the listener down before any client came.
            if (client < 0) return;
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
            sendAll(client, answer);
            ::close(client);
        });
    }
    // The shutdown wakes a thread still blocked in accept, so the join can finish even if nobody
    // connected. The descriptor is closed only after the join, because the thread uses it until
    // then.
    ~OneShotPeer() {
        ::shutdown(listener, SHUT_RDWR);
        serving.join();
        ::close(listener);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

private:
    int listener = -1;
    int port = 0;
    std::thread serving;
};

class FilesTest : public ::testing::Test {
protected:
    // The mark is taken last, so the log helpers return only lines written after the preparation.
    // Stored uploads go to a directory of this test's own.
    void SetUp() override {
        ASSERT_TRUE(EngineEnvironment::ready);
        observer.clear();
        observer.receiveResult = 0;
        observer.receiveDirectory = scratch.sub("received");
        mark = logMark();
    }
    // The observer is shared with later tests and must not keep paths into this test's scratch
    // directory. An empty servedPath is also the starting state that some tests rely on.
    void TearDown() override {
        observer.servedPath.clear();
        observer.receiveDirectory.clear();
    }
    // Both helpers filter the shared log by tag, starting at the current mark. A test that moves
    // the mark narrows both of them.
    std::vector<std::string> controllerLines() const { return messagesSince(mark, kControllerTag); }
    std::vector<std::string> engineLines() const { return messagesSince(mark, kEngineTag); }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a transfer can read it. Binary mode keeps random bytes unchanged.
    void writeFile(const std::string& path, const std::string& data) {
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // Waits until the observer has recorded `count` calls.
    bool waitForCalls(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (observer.calls().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    RecordingObserver& observer = EngineEnvironment::observer;
    Controller& controller = *EngineEnvironment::controller;
    const std::string address = EngineEnvironment::address();
    ScratchDirectory scratch{"files"};
    std::size_t mark = 0;
};

// Covers nothing, a single byte, exact multiples of the piece and block sizes, and one byte beyond
// them: 32768 fills one 32 KiB piece and 32769 spills into a second. The last size leaves a tail
// of 3 bytes after 64 MiB.
const std::size_t kSizes[] = {0, 1, 32768, 32769, 65536, 262144, 262145, 64u * 1024 * 1024, 64u * 1024 * 1024 + 3};

}  // namespace

TEST_F(FilesTest, DownloadsArriveWholeAtEverySize) {
    const std::string source = scratch.sub("source");
    const std::string target = scratch.sub("target");
    for (std::size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        // Seeding with the size makes a failing row reproducible and gives the sizes different
        // contents.
        const std::string data = testsupport::randomBytes(size, static_cast<unsigned>(size));
        const std::string name = "dl-" + std::to_string(size) + ".bin";
        writeFile(source + "/" + name, data);
        observer.servedPath = source + "/" + name;
        // Cleared for every size, because the whole call list is compared at the end of the round.
        observer.clear();
        std::string fileName;
        ASSERT_EQ(controller.getDeviceFile(address, "id", std::to_string(size), target, fileName), 0);
        // The caller gives only a directory; the final name comes back from the device and is the
        // base name of the served path.
        EXPECT_EQ(fileName, name);
        const std::string stored = testsupport::readFile(target + "/" + name);
        EXPECT_EQ(stored.size(), size);
        EXPECT_EQ(checksum(stored), checksum(data));
        EXPECT_FALSE(exists(target + "/file")) << "the temporary file was moved";
        EXPECT_EQ(observer.calls(), std::vector<std::string>{"onGetDeviceFile|127.0.0.1|id=" + std::to_string(size)});
    }
}

TEST_F(FilesTest, UploadsArriveWholeAtEverySize) {
    const std::string source = scratch.sub("source");
    for (std::size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        // The seed is one higher than for the download of the same size, so the two directions do
        // not carry the same bytes.
        const std::string data = testsupport::randomBytes(size, static_cast<unsigned>(size) + 1);
        const std::string name = "up-" + std::to_string(size) + ".bin";
        writeFile(source + "/" + name, data);
        observer.clear();
        // Moved for each size, so that the lines examined below belong to this upload alone.
        mark = logMark();
        const int result = controller.sendDeviceFile(address, "id", "v", source + "/" + name, FILE_TYPE{});
        if (size == 0) {
            // An empty upload is refused before the observer hears of it.
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(observer.calls().empty());
            const auto lines = controllerLines();
            // The refused upload is logged with the word "Success", so the -1 and not this text
            // tells the caller how it went.
            EXPECT_NE(std::find(lines.begin(), lines.end(), address + " sendDeviceFile error:Success"), lines.end())
                << ::testing::PrintToString(lines);
            continue;
        }
        ASSERT_EQ(result, 0);
        const std::string stored = testsupport::readFile(observer.receiveDirectory + "/" + name);
        EXPECT_EQ(stored.size(), size);
        EXPECT_EQ(checksum(stored), checksum(data));
        // Compared without waiting: both callbacks must have been recorded by the time
        // sendDeviceFile returns. The announcement with the size comes first, the status after it.
        EXPECT_EQ(observer.calls(),
                  (std::vector<std::string>{"onReceiveDeviceFile|127.0.0.1|id=v " + name + " " + std::to_string(size),
                                            "onReceiveDeviceFileStatus|" + name + "|0"}));
    }
}

TEST_F(FilesTest, BothEndsWriteTheirLines) {
    const std::string source = scratch.sub("source");
    const std::string target = scratch.sub("target");
    writeFile(source + "/a.txt", "hello");
    observer.servedPath = source + "/a.txt";
    std::string fileName;
    ASSERT_EQ(controller.getDeviceFile(address, "k", "v", target, fileName), 0);
    ASSERT_EQ(controller.sendDeviceFile(address, "k", "v", source + "/a.txt", FILE_TYPE{}), 0);
    const std::string up = observer.receiveDirectory + "/a.txt";
    // The full list is compared, so order matters and an extra line would fail. The download names
    // the temporary path in its begin and end lines, because the final name is unknown until the
    // device has answered.
    EXPECT_EQ(controllerLines(), (std::vector<std::string>{
                                     address + " begin getDeviceFile filename=" + target + "/file",
                                     "getDeviceFile success a.txt",
                                     address + " end getDeviceFile filename=" + target + "/file",
                                     address + " begin sendDeviceFile size=5 name=" + source + "/a.txt",
                                     address + " sendDeviceFile success:" + source + "/a.txt",
                                     address + " end sendDeviceFile size=5 name=" + source + "/a.txt",
                                 }));
    // The engine's lines are only searched for, which leaves room for others in between. They
    // carry the final path of the stored file, not the temporary one.
    const auto engine = engineLines();
    EXPECT_NE(std::find(engine.begin(), engine.end(), "127.0.0.1 begin ReceiveDeviceFile size=5 name=" + up),
              engine.end());
    EXPECT_NE(std::find(engine.begin(), engine.end(), "127.0.0.1 end ReceiveDeviceFile size=5 name=" + up),
              engine.end());
}

TEST_F(FilesTest, ReceivedNamesStayInTheTargetDirectory) {
    // Only the last component of a name survives, with both slash and backslash as separators:
    // "a/../../b" gives "b". Nothing usable, as with "", "." and "..", or a value without quotes,
    // falls back to "file". Four backslashes in the source are two in the header, the quoted form
    // of one. In the last row the name ends at its own closing quote, so "f" is ignored.
    struct {
        const char* header;  // the Content-Disposition value sent
        const char* stored;
    } cases[] = {
        {"attachment; filename=\"../x\"", "x"},
        {"attachment; filename=\"/\"", "file"},
        {"attachment; filename=\"..\"", "file"},
        {"attachment; filename=\".\"", "file"},
        {"attachment; filename=\"a/../../b\"", "b"},
        {"attachment; filename=\"..\\\\..\\\\c\"", "c"},
        {"attachment; filename=\"/etc/passwd\"", "passwd"},
        {"attachment; filename=\"\"", "file"},
        {"attachment; filename=plain", "file"},
        {"attachment; filename=\"sub\\\\..\\\\d e\" trailing \"f\"", "d e"},
    };
    const std::string parent = scratch.path;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.header);
        const std::string dir = scratch.sub("upload");
        observer.receiveDirectory = dir;
        observer.clear();
        const int sock = connectTo(EngineEnvironment::port);
        ASSERT_GE(sock, 0);
        // A raw request delivers the header text exactly as the row spells it. "Connection: close"
        // lets receiveAll end when the engine closes, without using up its time limit.
        sendAll(sock, std::string("POST /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                  "Content-Type: application/octet-stream\r\nContent-Length: 3\r\n"
                                  "Content-Disposition: ") +
                          row.header + "\r\n\r\nabc");
        const std::string answer = receiveAll(sock, std::chrono::seconds(5));
        ::close(sock);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_EQ(testsupport::readFile(dir + "/" + row.stored), "abc");
        // These are the places an unstripped name would reach: "../x" taken from the "upload"
        // directory lands directly in the scratch directory.
        EXPECT_FALSE(exists(parent + "/x") || exists(parent + "/b") || exists(parent + "/c"));
        // Every row uses the same directory name, so it is removed to keep a file such as "file"
        // from satisfying the next row.
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

TEST_F(FilesTest, DownloadedNamesStayInTheTargetDirectory) {
    // The same rule seen from the other side: here the device chooses the name and the controller
    // has to strip it.
    struct {
        const char* header;
        const char* stored;
    } cases[] = {
        {"attachment; filename=\"../evil\"", "evil"},
        {"attachment; filename=\"..\"", "file"},
        {"attachment; filename=\"\\\\a\\\\..\\\\..\\\\w\"", "w"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.header);
        const std::string target = scratch.sub("target");
        OneShotPeer peer(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                     "Content-Length: 4\r\nConnection: close\r\nContent-Disposition: ") +
                         row.header + "\r\n\r\ndata");
        std::string fileName;
        ASSERT_EQ(controller.getDeviceFile(peer.address(), "k", "v", target, fileName), 0);
        // The caller gets the stripped name, the one the file really has on disk, and not what the
        // header said.
        EXPECT_EQ(fileName, row.stored);
        EXPECT_EQ(testsupport::readFile(target + "/" + row.stored), "data");
        EXPECT_FALSE(exists(scratch.path + "/evil"));
        std::system(("rm -rf '" + target + "'").c_str());
    }
}

TEST_F(FilesTest, ADownloadCutShortFailsAndKeepsWhatArrived) {
    const std::string target = scratch.sub("target");
    // Announces 100000 bytes but sends 1000 and closes, so the shortfall can be recognised only by
    // comparing with Content-Length.
    OneShotPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n"
                     "Content-Disposition: attachment; filename=\"big\"\r\n\r\n" +
                     std::string(1000, 'x'));
    // A recognisable value shows that a failed fetch leaves the output parameter untouched.
    std::string fileName = "unchanged";
    EXPECT_EQ(controller.getDeviceFile(peer.address(), "k", "v", target, fileName), -1);
    EXPECT_EQ(fileName, "unchanged");
    EXPECT_EQ(testsupport::readFile(target + "/file").size(), 1000u) << "what arrived stays in the temporary file";
    EXPECT_FALSE(exists(target + "/big"));
    EXPECT_EQ(controllerLines(), (std::vector<std::string>{
                                     peer.address() + " begin getDeviceFile filename=" + target + "/file",
                                     peer.address() + " getDeviceFile error:Read",
                                     peer.address() + " end getDeviceFile filename=" + target + "/file",
                                 }));
}

TEST_F(FilesTest, AnUploadCutShortIsReportedAsFailed) {
    const int sock = connectTo(EngineEnvironment::port);
    ASSERT_GE(sock, 0);
    // The body stops after 1000 of the 100000 announced bytes, and the close that follows is the
    // only sign of the failure the engine gets.
    sendAll(sock, "POST /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                  "Content-Length: 100000\r\nContent-Disposition: attachment; filename=\"cut.bin\"\r\n\r\n" +
                      std::string(1000, 'y'));
    ::close(sock);
    // No answer is read here, so the two callbacks are the signal that the engine has finished
    // with the upload. The directory checks below depend on this wait.
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(observer.calls(), (std::vector<std::string>{"onReceiveDeviceFile|127.0.0.1|k=v cut.bin 100000",
                                                          "onReceiveDeviceFileStatus|cut.bin|-1"}));
    EXPECT_FALSE(exists(observer.receiveDirectory + "/cut.bin"));
    // "ls -A" also lists names that begin with a dot, which a plain listing would hide. The
    // command exits with 0 only if the directory is empty.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + observer.receiveDirectory + "')\"").c_str()), 0)
        << "a temporary file was left behind";
}

TEST_F(FilesTest, EmptyPathsFailOnBothEnds) {
    const std::string target = scratch.sub("target");
    // With no path to serve the engine has nothing to send. The controller has already created its
    // temporary file by then, which is why an empty "file" is expected afterwards.
    observer.servedPath.clear();
    std::string fileName;
    EXPECT_EQ(controller.getDeviceFile(address, "k", "v", target, fileName), -1);
    EXPECT_TRUE(exists(target + "/file"));
    EXPECT_EQ(testsupport::readFile(target + "/file"), "");
    // An empty path, a missing file and a directory are all refused the same way, before the
    // transfer begins: the log below has a single "not exists" line for each and no begin or end.
    EXPECT_EQ(controller.sendDeviceFile(address, "k", "v", "", FILE_TYPE{}), -1);
    EXPECT_EQ(controller.sendDeviceFile(address, "k", "v", target + "/missing", FILE_TYPE{}), -1);
    EXPECT_EQ(controller.sendDeviceFile(address, "k", "v", target, FILE_TYPE{}), -1) << "a directory";
    // Here the temporary file itself cannot be created, so the call fails with an open error and
    // again without begin and end lines.
    EXPECT_EQ(controller.getDeviceFile(address, "k", "v", target + "/no/such/dir", fileName), -1);
    EXPECT_EQ(controllerLines(), (std::vector<std::string>{
                                     address + " begin getDeviceFile filename=" + target + "/file",
                                     address + " getDeviceFile error:Success",
                                     address + " end getDeviceFile filename=" + target + "/file",
                                     address + " sendDeviceFile error not exists ",
                                     address + " sendDeviceFile error not exists " + target + "/missing",
                                     address + " sendDeviceFile error not exists " + target,
                                     "getDeviceFile error open " + target + "/no/such/dir/file",
                                 }));
}

TEST_F(FilesTest, UploadRefusals) {
    const std::string source = scratch.sub("source");
    writeFile(source + "/r.bin", "abc");
    // The observer turns the upload down. It hears of the request once and gets no status, since
    // no transfer took place.
    observer.receiveResult = -1;
    EXPECT_EQ(controller.sendDeviceFile(address, "k", "v", source + "/r.bin", FILE_TYPE{}), -1);
    EXPECT_EQ(observer.calls(), std::vector<std::string>{"onReceiveDeviceFile|127.0.0.1|k=v r.bin 3"});
    observer.receiveResult = 0;

    // The observer accepts this time, but the file cannot be opened in a directory that does not
    // exist. The engine logs the final path, although the failure comes before any data is stored.
    observer.receiveDirectory = source + "/missing-dir";
    observer.clear();
    mark = logMark();
    EXPECT_EQ(controller.sendDeviceFile(address, "k", "v", source + "/r.bin", FILE_TYPE{}), -1);
    const auto engine = engineLines();
    EXPECT_NE(std::find(engine.begin(), engine.end(),
                        "onReceiveDeviceFile openfile error open " + source + "/missing-dir/r.bin"),
              engine.end());
    EXPECT_EQ(observer.calls().size(), 1u) << "no status callback";

    // The query is not encoded by the controller: "&" makes a second parameter,
    // and the first parameter by name is the one the observer gets.
    observer.receiveDirectory = source;
    observer.clear();
    // The value "1&a=2" turns the query into k=1&a=2, two parameters. In name order "a" precedes
    // "k", so the observer sees a=2 and k is not reported.
    EXPECT_EQ(controller.sendDeviceFile(address, "k", "1&a=2", source + "/r.bin", FILE_TYPE{}), 0);
    ASSERT_FALSE(observer.calls().empty());
    EXPECT_EQ(observer.calls()[0], "onReceiveDeviceFile|127.0.0.1|a=2 r.bin 3");

    // A length that is not a number and a missing one take the same path and give the same line.
    // The two spaces in the expected text are part of it.
    struct {
        const char* lengthHeader;
        const char* expectedLine;
    } lengths[] = {
        {"Content-Length: abc\r\n", "onReceiveDeviceFile  Content-Length invalid_argument"},
        {"", "onReceiveDeviceFile  Content-Length invalid_argument"},
    };
    for (const auto& row : lengths) {
        SCOPED_TRACE(row.lengthHeader);
        observer.clear();
        mark = logMark();
        const int sock = connectTo(EngineEnvironment::port);
        ASSERT_GE(sock, 0);
        sendAll(sock, std::string("POST /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") +
                          row.lengthHeader + "\r\n");
        const std::string answer = receiveAll(sock, std::chrono::seconds(5));
        ::close(sock);
        // The refusal comes from the header alone: the request has no body, and the observer must
        // not hear of it.
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
        const auto lines = engineLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), row.expectedLine), lines.end())
            << ::testing::PrintToString(lines);
        EXPECT_TRUE(observer.calls().empty());
    }
}

TEST_F(FilesTest, AStoredFileNeverFollowsASymbolicLink) {
    const std::string outside = scratch.path + "/outside.txt";
    writeFile(outside, "keep");
    // Planted under the very name the upload will use. Opening that name for writing would follow
    // the link and put "overwrite" into the file outside.
    ASSERT_EQ(::symlink(outside.c_str(), (observer.receiveDirectory + "/link").c_str()), 0);
    const std::string source = scratch.sub("source");
    writeFile(source + "/link", "overwrite");
    // The stored file replaces the link itself, inside the directory.
    EXPECT_EQ(controller.sendDeviceFile(address, "k", "v", source + "/link", FILE_TYPE{}), 0);
    EXPECT_EQ(testsupport::readFile(outside), "keep");
    EXPECT_EQ(testsupport::readFile(observer.receiveDirectory + "/link"), "overwrite");

    // The controller's temporary "file" likewise.
    const std::string target = scratch.sub("target");
    // The controller always starts with the name "file", so a link there is in its way before any
    // data arrives.
    ASSERT_EQ(::symlink(outside.c_str(), (target + "/file").c_str()), 0);
    std::string fileName;
    // No servedPath is set in this test, so the fetch cannot succeed in any case. What counts is
    // the next check: opening the link with truncation would have emptied the file outside.
    EXPECT_EQ(controller.getDeviceFile(address, "k", "v", target, fileName), -1);
    EXPECT_EQ(testsupport::readFile(outside), "keep");
}

TEST_F(FilesTest, TwoFetchesIntoOneDirectoryKeepTheirOwnBytes) {
    constexpr std::size_t kSize = 8 * 1024 * 1024;
    const std::string target = scratch.sub("target");
    // Each device sends half its file, waits until the other has too, then
    // sends the rest: the two fetches overlap for certain.
    std::atomic<int> halves{0};
    // Builds the handler for one device. The counter is captured by reference because both devices
    // share it; fill and name are copied, since these parameters are gone when the handler runs.
    const auto device = [&](char fill, const char* name) {
        return [&halves, fill, name](int sock) {
            if (!RawDevice::readHead(sock)) return;
            const std::string half(kSize / 2, fill);
            sendAll(sock, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                              std::to_string(kSize) + "\r\nContent-Disposition: attachment; filename=\"" + name +
                              "\"\r\nConnection: close\r\n\r\n" + half);
            // Counted only after the first 4 MiB have been handed over, so a count of 2 means that
            // both transfers are under way. The deadline keeps one failed fetch from blocking the
            // other device for good.
            ++halves;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (halves < 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sendAll(sock, half);
        };
    };
    // Declared after the counter and therefore destroyed before it, as the handlers hold a
    // reference to it.
    RawDevice first(device('a', "a.bin"));
    RawDevice second(device('b', "b.bin"));
    // -2 is neither success nor the usual failure, so a slot that was never written is easy to
    // recognise.
    int results[2] = {-2, -2};
    std::string names[2];
    std::thread other([&] { results[1] = controller.getDeviceFile(second.address(), "k", "v", target, names[1]); });
    results[0] = controller.getDeviceFile(first.address(), "k", "v", target, names[0]);
    // The second result and name are written by the other thread and may be read only after this
    // join.
    other.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(names[0], "a.bin");
    EXPECT_EQ(names[1], "b.bin");
    const std::string a = testsupport::readFile(target + "/a.bin");
    const std::string b = testsupport::readFile(target + "/b.bin");
    // Compared inside EXPECT_TRUE so that a failure prints a size and a position, not two strings
    // of 8 MiB. The position is npos if no foreign byte is found.
    EXPECT_TRUE(a == std::string(kSize, 'a')) << "a.bin holds " << a.size() << " bytes, 'b' at " << a.find('b');
    EXPECT_TRUE(b == std::string(kSize, 'b')) << "b.bin holds " << b.size() << " bytes, 'a' at " << b.find('a');
    // ls sorts the names, so the listing must be exactly "a.bin", a newline and "b.bin". A
    // leftover temporary file, even a hidden one, would change the text.
    EXPECT_EQ(std::system(("test \"$(ls -A '" + target + "')\" = \"$(printf 'a.bin\\nb.bin')\"").c_str()), 0)
        << "a temporary file was left behind";
}

TEST_F(FilesTest, ADownloadServesOneVersionOfTheFile) {
    // Large enough that most of the file is still unsent when the first megabyte has been read and
    // the swap happens.
    constexpr std::size_t kSize = 64 * 1024 * 1024;
    const std::string served = scratch.sub("served");
    const std::string path = served + "/f.bin";
    const std::string outside = scratch.path + "/outside.bin";
    // Same length as the served file but another fill byte, so only the content can reveal a mix.
    writeFile(outside, std::string(kSize, 'o'));
    // Both swaps change what the path refers to without touching the original file's data. An
    // engine that keeps its descriptor open goes on reading 'f', while one that reopens the path
    // would pick up 'g' or 'o'.
    const struct {
        const char* name;
        std::function<void()> swap;
    } rows[] = {
        {"another file renamed over it",
         [&] {
             writeFile(served + "/g.bin", std::string(kSize, 'g'));
             ASSERT_EQ(std::rename((served + "/g.bin").c_str(), path.c_str()), 0);
         }},
        {"a symbolic link to a file outside put in its place",
         [&] {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(path.c_str());
        // The unlink before it makes this a new file, so nothing is written into what an earlier
        // row left at the path.
        writeFile(path, std::string(kSize, 'f'));
        observer.servedPath = path;
        const int sock = connectTo(EngineEnvironment::port);
        ASSERT_GE(sock, 0);
        sendAll(sock, "GET /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string answer;
        char buffer[65536];
        // Reading a full megabyte first proves that the engine has opened the file and is sending.
        // A swap before that would merely serve the new file from the start.
        while (answer.size() < 1024 * 1024) {
            const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        row.swap();
        answer += receiveAll(sock, std::chrono::seconds(10));
        ::close(sock);
        // The first blank line ends the head. The body starts four bytes later, after "\r\n\r\n".
        const std::size_t bodyStart = answer.find("\r\n\r\n");
        ASSERT_NE(bodyStart, std::string::npos);
        // The announced length must be that of the original file, which makes it the measure of a
        // complete body below.
        ASSERT_NE(answer.find("Content-Length: " + std::to_string(kSize) + "\r\n"), std::string::npos);
        const std::string body = answer.substr(bodyStart + 4);
        // Whole and of the one file, or cut short: never a blend that looks complete.
        if (body.size() == kSize) {
            EXPECT_EQ(body.find_first_not_of('f'), std::string::npos)
                << "a complete answer mixed in another file at " << body.find_first_not_of('f');
        }
        // More bytes than announced would be wrong even for an answer that was cut short.
        EXPECT_LE(body.size(), kSize);
    }
}

TEST_F(FilesTest, NoTemporaryFileOutlivesAnUpload) {
    // A multipart body makes the library's reader give up in its own way.
    const std::string multipart =
        "--x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"m.bin\"\r\n\r\nabc\r\n--x--\r\n";
    const int sock = connectTo(EngineEnvironment::port);
    ASSERT_GE(sock, 0);
    // The length matches the multipart body exactly, so the request is complete and it is the
    // content type, not a cut, that stops the upload.
    sendAll(sock, "POST /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: " +
                      std::to_string(multipart.size()) +
                      "\r\nContent-Disposition: attachment; filename=\"m.bin\"\r\n\r\n" + multipart);
    const std::string answer = receiveAll(sock, std::chrono::seconds(5));
    ::close(sock);
    // Whichever error the engine chooses is accepted, as long as the upload is not reported as
    // stored.
    EXPECT_NE(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + observer.receiveDirectory + "')\"").c_str()), 0)
        << "a temporary file was left behind";
}

TEST_F(FilesTest, AnnouncedSizesBeyond32BitsAreRefusedBeforeTheObserver) {
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds. 4294967301 is 2^32 + 5 and
    // would shrink to 5 in 32 bits, exactly the length of the body "12345", so a narrowed size
    // would look like a complete upload. The last value is the largest signed 64-bit integer.
    for (const char* length : {"2147483648", "3000000000", "4294967301", "9223372036854775807"}) {
        SCOPED_TRACE(length);
        observer.clear();
        const int sock = connectTo(EngineEnvironment::port);
        ASSERT_GE(sock, 0);
        sendAll(sock, std::string("POST /v1/device/file?k=v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                  "Content-Type: application/octet-stream\r\nContent-Length: ") +
                          length + "\r\nContent-Disposition: attachment; filename=\"big.bin\"\r\n\r\n12345");
        // The socket stays open with only five bytes sent, so the 413 has to follow from the
        // announced length and cannot wait for the rest of the body.
        const std::string answer = receiveAll(sock, std::chrono::seconds(5));
        ::close(sock);
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
        EXPECT_TRUE(observer.calls().empty()) << ::testing::PrintToString(observer.calls());
        EXPECT_EQ(std::system(("test -z \"$(ls -A '" + observer.receiveDirectory + "')\"").c_str()), 0);
    }
}
