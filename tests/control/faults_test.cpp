// Faults around the control protocol with real processes: a controller killed
// in the middle of an upload or a download, and a server killed in the middle
// of a download or an upload. The survivor goes on serving and nothing half
// transferred is left behind by a side that lived to see the failure.
#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "ChildProcess.h"
#include "ControlFixture.h"
#include "RawHttp.h"
#include "ScratchDirectory.h"

using namespace controltest;
using namespace rawhttp;
using namespace testsupport;

namespace {

// Registering during static initialisation puts the environment in place before RUN_ALL_TESTS,
// which sets it up once ahead of the first test and tears it down after the last. GoogleTest owns
// the object, so nothing here deletes it. The tests then share its static observer, port and
// controller.
const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Large enough that a transfer over loopback takes seconds; sparse, so cheap.
constexpr long long kLargeFile = 1536LL * 1024 * 1024;

// Extends an empty file with ftruncate, so it has its full length and reads as zeros without any
// data being written. It returns void because the ASSERT macros need that; a failed one leaves
// this helper only, and the calling test goes on.
void makeSparseFile(const std::string& path, long long size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Waits until `condition` holds; false after `timeout`.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before the clock, so it is evaluated at least once even with a zero
    // timeout.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The size of the one file in `dir` whose name starts with `prefix`, or -1.
long long sizeOfEntry(const std::string& dir, const std::string& prefix) {
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    // The -1 for no match keeps a "larger than" comparison false until the file appears.
    for (const std::string& name : entriesOf(dir))
        if (name.rfind(prefix, 0) == 0) return fileSize(dir + "/" + name);
    return -1;
}

bool called(const std::string& call) {
    // Taken once into a local, so that begin and end below belong to the same list while the
    // engine may still be recording calls.
    const auto calls = EngineEnvironment::observer.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class Faults : public ::testing::Test {
protected:
    // The observer outlives each test, so calls, results and the receive directory left by the
    // previous test have to be replaced here.
    void SetUp() override {
        observer.clear();
        observer.result = 0;
        observer.receiveResult = 0;
        observer.receiveDirectory = scratch.sub("in");
    }
    // Checks the engine over plain HTTP and through the controller. The repeated requests show
    // that it keeps answering after the fault, not just once.
    void expectServing() {
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(request(EngineEnvironment::port, "GET", "/v1/device/configuration"), 200);
        DeviceConfiguration configuration;
        EXPECT_EQ(EngineEnvironment::controller->getDeviceConfiguration(EngineEnvironment::address(), configuration), 0);
    }
    RecordingObserver& observer = EngineEnvironment::observer;
    ScratchDirectory scratch{"control"};
};

TEST_F(Faults, AControllerKilledMidUploadLeavesNoFileAndTheServerGoesOn) {
    const std::string source = scratch.sub("source") + "/large.bin";
    makeSparseFile(source, kLargeFile);
    ChildProcess uploader({CONTROL_PEER, "upload", EngineEnvironment::address(), source});
    // An empty string means that the line did not come in time.
    ASSERT_FALSE(uploader.waitForLine("BEGIN", std::chrono::seconds(10)).empty());
    // Over 4 MiB (4 << 20 = 4194304 bytes) in the temporary file proves that the body is flowing,
    // while most of the 1.5 GiB is still to come. The kill therefore lands in the middle of the
    // transfer.
    ASSERT_TRUE(waitUntil([&] { return sizeOfEntry(observer.receiveDirectory, ".oblinor-") > (4 << 20); },
                          std::chrono::seconds(20)))
        << "the upload did not start";
    uploader.kill();
    // The engine notices the lost connection some time after the kill, so the failure status has
    // to be waited for. The directory is then checked without a further wait, which requires the
    // temporary file to be gone by the time the status is reported.
    ASSERT_TRUE(waitUntil([] { return called("onReceiveDeviceFileStatus|large.bin|-1"); }, std::chrono::seconds(10)))
        << ::testing::PrintToString(observer.calls());
    EXPECT_FALSE(called("onReceiveDeviceFileStatus|large.bin|0"));
    EXPECT_TRUE(entriesOf(observer.receiveDirectory).empty()) << ::testing::PrintToString(entriesOf(observer.receiveDirectory));
    expectServing();
}

TEST_F(Faults, AControllerKilledMidDownloadDoesNotHurtTheServer) {
    observer.servedPath = scratch.path + "/served.bin";
    makeSparseFile(observer.servedPath, kLargeFile);
    const std::string target = scratch.sub("target");
    ChildProcess downloader({CONTROL_PEER, "download", EngineEnvironment::address(), "served.bin", target});
    ASSERT_FALSE(downloader.waitForLine("BEGIN", std::chrono::seconds(10)).empty());
    // This time the temporary file belongs to the child. A killed process cannot tidy up, so the
    // test makes no claim about what remains in the target directory.
    ASSERT_TRUE(waitUntil([&] { return sizeOfEntry(target, ".oblinor-") > (4 << 20); }, std::chrono::seconds(20)))
        << "the download did not start";
    downloader.kill();
    expectServing();
    // And it serves files still.
    const std::string small = scratch.path + "/small.bin";
    { std::ofstream(small, std::ios::binary) << "small file"; }
    // The path to serve comes from the observer and not from the query, so "k" and "v" below are
    // arbitrary. The file arrives under the base name of this path, with the 10 bytes of "small
    // file".
    observer.servedPath = small;
    const std::string again = scratch.sub("again");
    std::string name;
    EXPECT_EQ(EngineEnvironment::controller->getDeviceFile(EngineEnvironment::address(), "k", "v", again, name), 0);
    EXPECT_EQ(fileSize(again + "/small.bin"), 10);
}

TEST_F(Faults, AServerKilledMidDownloadFailsTheFetchAndKeepsOnlyTheTemporaryFile) {
    const std::string peerDir = scratch.sub("peer");
    ::mkdir((peerDir + "/in").c_str(), 0700);
    makeSparseFile(peerDir + "/large.bin", kLargeFile);
    ChildProcess server({CONTROL_PEER, "serve", peerDir});
    const std::string portLine = server.waitForLine("PORT ", std::chrono::seconds(15));
    ASSERT_FALSE(portLine.empty());
    // "PORT " is five characters long, so "PORT 8080" yields "8080".
    const std::string address = "127.0.0.1:" + portLine.substr(5);
    const std::string target = scratch.sub("target");
    // The fetch blocks until it ends, so it needs its own thread for the test to kill the server
    // meanwhile. The future is declared after the locals captured by reference; on an early return
    // its destructor waits for the fetch before they go.
    auto fetch = std::async(std::launch::async, [&] {
        std::string name;
        return EngineEnvironment::controller->getDeviceFile(address, "name", "large.bin", target, name);
    });
    ASSERT_TRUE(waitUntil([&] { return sizeOfEntry(target, ".oblinor-") > (4 << 20); }, std::chrono::seconds(20)));
    server.kill();
    // The bounded wait turns a fetch that never notices the dead server into a failure, where
    // get() alone would hang.
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(fetch.get(), -1);
    // What arrived stays in the temporary "file"; it never takes the served name.
    EXPECT_EQ(entriesOf(target), std::vector<std::string>{"file"}) << ::testing::PrintToString(entriesOf(target));
    // Between 4 MiB and the full size: data had arrived, but not all of it.
    EXPECT_GT(fileSize(target + "/file"), 4 << 20);
    EXPECT_LT(fileSize(target + "/file"), kLargeFile);
}

TEST_F(Faults, AServerKilledMidUploadFailsTheSend) {
    const std::string peerDir = scratch.sub("peer");
    ::mkdir((peerDir + "/in").c_str(), 0700);
    ChildProcess server({CONTROL_PEER, "serve", peerDir});
    const std::string portLine = server.waitForLine("PORT ", std::chrono::seconds(15));
    ASSERT_FALSE(portLine.empty());
    const std::string address = "127.0.0.1:" + portLine.substr(5);
    const std::string source = scratch.path + "/large.bin";
    makeSparseFile(source, kLargeFile);
    auto send = std::async(std::launch::async, [&] {
        return EngineEnvironment::controller->sendDeviceFile(address, "name", "large.bin", source, FILE_TYPE{});
    });
    // The serving child stores uploads in the "in" directory under its own root, so progress is
    // watched there. After the kill only the sender's result is checked, since the receiver had no
    // chance to clean up.
    ASSERT_TRUE(waitUntil([&] { return sizeOfEntry(peerDir + "/in", ".oblinor-") > (4 << 20); }, std::chrono::seconds(20)));
    server.kill();
    ASSERT_EQ(send.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(send.get(), -1);
}

}  // namespace
