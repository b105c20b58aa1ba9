// The companion logger: threshold, line layout, file and rotation, UDP sink,
// standard error, callback and shutdown. The logger is process-wide, so each
// test starts from its own configure().
#include "Quarnel/Logger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"

namespace fs = std::filesystem;
using Quarnel::ILogger;
using Quarnel::LoggerConfiguration;

namespace {

// Drives the process-wide logger through configure(), log() and its sink setters, then checks what
// reaches the callback, the log files, a UDP socket and standard error. The fixture installs a
// recording callback before a test and shuts the logger down afterwards, because logger state
// would otherwise leak into the next test. Lines are read back either from the recorder or from
// the sink itself, with messageOf() cutting out the message. The resolver test runs its body in a
// forked child, since it changes network and mount namespaces, and reports through the exit
// status.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's files.
        directory = fs::temp_directory_path() / ("oblinor-logger-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left. The directory is not
        // created here: a test either lets the logger make it or creates it itself.
        fs::remove_all(directory);
        // The callback holds `this`, so it must be gone before the fixture is destroyed; the
        // shutdown() in TearDown drops it. It is set before the test's configure() and stays in
        // force through it.
        logger()->setOutputCallback([this](const std::string& line) { recorder.add(line); });
    }
    // The order matters: shutdown() ends file output and drops the callback before the directory
    // goes away.
    void TearDown() override {
        logger()->shutdown();
        fs::remove_all(directory);
    }
    static ILogger* logger() { return ILogger::instance(); }
    // Own output is off so that test lines stay out of the console. With the default level 4,
    // lines of level 5 and above are dropped.
    static LoggerConfiguration quiet(int level = 4) {
        LoggerConfiguration configuration;
        configuration.ownOutput = false;
        configuration.level = level;
        return configuration;
    }

    fs::path directory;
    testsupport::LineRecorder recorder;
};

// A UDP socket on a free loopback port and the next datagram it receives.
class UdpReceiver {
public:
    // Binding with port 0 lets the kernel choose a free port, which getsockname() then reads back.
    // If either call fails, `port` stays 0, the value that turns the logger's UDP sink off, so
    // receive() would only time out.
    UdpReceiver() : sock(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~UdpReceiver() { ::close(sock); }
    // Takes at most one datagram per call. A timeout, an error and an empty datagram all come back
    // as an empty string, so callers compare with the text they expect.
    std::string receive(int timeoutMs) {
        pollfd descriptor{sock, POLLIN, 0};
        if (::poll(&descriptor, 1, timeoutMs) <= 0) return std::string();
        // Larger than the 65535 bytes a UDP packet can have, so recv() cannot cut a datagram
        // short.
        char buffer[70000];
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }
    unsigned short port = 0;

private:
    int sock;
};

// Runs `body` in a child process that has a network namespace of its own
// (only lo, up) and a private mount namespace in which /etc/resolv.conf names
// a DNS server on 127.0.0.1:53 that reads every query and never answers
// (timeout 3 s, one attempt), the only way names are looked up. `body` gets that server's socket and returns the
// child's exit status (0 for success); failures explain themselves on
// standard error. Returns the child's wait status.
template <typename Body>
int runWithSilentResolver(const fs::path& directory, Body body) {
    // The namespaces are changed in the child alone; the test process keeps its own network and
    // mounts. The child starts with a copy of the logger as the fixture left it.
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit status 10 sets a failed preparation step apart from the 1 that `body` returns for a
        // failed check. _Exit skips the exit handlers inherited from the test process.
        auto fail = [](const char* step) {
            std::perror(step);
            std::_Exit(10);
        };
        // Both flags need administrative rights, which is why the calling test skips itself when
        // it is not root.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail("unshare");
        // A new mount namespace can still share mount events with the one it was copied from.
        // Making the whole tree private first keeps the mounts below from showing up on the host.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
        // The interface ioctls need some socket to act on; nothing is sent through this one.
        const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
        if (::ioctl(control, SIOCGIFFLAGS, &request) != 0) fail("SIOCGIFFLAGS");
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(control, SIOCSIFFLAGS, &request) != 0) fail("SIOCSIFFLAGS");
        ::close(control);

        // Bound before `body` runs, so a query finds an open port. With nothing bound there, the
        // lookup could be refused at once instead of waiting for its timeout.
        const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        if (::bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind :53");

        const fs::path resolvConf = directory / "resolv.conf";
        // The temporary stream is closed at the end of the statement, so the text is on file
        // before the mount below. The directory must already exist; the caller creates it.
        std::ofstream(resolvConf) << "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";
        if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) fail("bind resolv.conf");
        // Names go only through that server: no resolver daemon of the host
        // (nscd, systemd-resolved) that would ask the real network instead.
        const fs::path nsswitch = directory / "nsswitch.conf";
        // /etc/hosts is asked first and DNS second, so a name missing from the hosts file ends up
        // at the silent server.
        std::ofstream(nsswitch) << "hosts: files dns\n";
        if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) fail("bind nsswitch");
        // An empty tmpfs over the directory hides the daemon's socket. Without that directory
        // there is nothing to hide.
        if (fs::exists("/var/run/nscd") && ::mount("none", "/var/run/nscd", "tmpfs", 0, nullptr) != 0)
            fail("hide nscd");
        // Leaves without returning into the test framework, which would otherwise carry on with
        // the remaining tests in the child as well.
        std::_Exit(body(dns));
    }
    int status = -1;
    // Polling with WNOHANG bounds the wait: a child that hangs is killed after 30 s and still
    // reaped. Its status then shows a signal, so WIFEXITED is false for the caller.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // 0 means the child is still running. The loop also ends when waitpid() fails, and `status`
    // then keeps -1, which does not count as a normal exit either.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

// A file that cannot be opened gives an empty vector, so the callers' size checks also catch a
// missing file.
std::vector<std::string> readLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

TEST_F(LoggerTest, WritesLinesAtOrBelowTheThreshold) {
    logger()->configure(quiet(3));
    // Levels on both sides of the threshold 3, with -1 and 9 as the far ends: a lower number is
    // more urgent, and a negative one is still written.
    struct {
        int level;
        bool written;
    } cases[] = {{2, true}, {3, true}, {4, false}, {5, false}, {-1, true}, {9, false}};
    for (const auto& c : cases) {
        recorder.clear();
        // isLoggable() and log() have to agree, since a caller may use the first to decide whether
        // to build a message at all.
        EXPECT_EQ(logger()->isLoggable(c.level), c.written) << "level " << c.level;
        logger()->log(c.level, "T", "m", "src/x", 1);
        EXPECT_EQ(recorder.snapshot().size(), c.written ? 1u : 0u) << "level " << c.level;
    }
    // setLevel() moves the threshold without a new configure(): level 5, refused in the table
    // above, now gets through.
    logger()->setLevel(5);
    recorder.clear();
    logger()->log(5, "T", "now", "src/x", 2);
    EXPECT_EQ(recorder.snapshot().size(), 1u);
}

TEST_F(LoggerTest, LineCarriesTimeLevelTagMessageAndPlace) {
    logger()->configure(quiet());
    logger()->log(4, "Oblinor.EngineImpl", "Engine release", "src/EngineImpl", 42);
    const auto lines = recorder.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    // regex_match needs the whole line to fit, so stray text before the time or after the place
    // fails. Level 4 appears as INFO, the time has milliseconds, and the place is the given path
    // and line number.
    const std::regex layout(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} INFO Oblinor\.EngineImpl: Engine release \(src/EngineImpl:42\)$)");
    EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
    EXPECT_EQ(testsupport::messageOf(lines[0], "Oblinor.EngineImpl"), "Engine release");
}

TEST_F(LoggerTest, AppendsToTheFileAndRotatesBySize) {
    LoggerConfiguration configuration = quiet();
    // Neither `nested` nor `logs` exists yet, so the logger has to create both levels.
    configuration.logPath = (directory / "nested" / "logs").string();
    configuration.logName = "app.log";
    configuration.maxFileSizeMB = 1;
    // The count includes the current file: app.log, app.log.1 and app.log.2.
    configuration.maxFileCount = 3;
    logger()->configure(configuration);
    // Takes the recorder out, which would otherwise collect all 4000 lines in memory.
    logger()->setOutputCallback(nullptr);

    const std::string payload(1000, 'x');
    const int count = 4000;  // about 4 MiB of lines: enough for three rotations
    // The running number at the start of the message identifies the line later. A line takes about
    // 1050 bytes, so a file of 1 MiB holds roughly a thousand of them and the earliest lines drop
    // out of the three kept files.
    for (int i = 0; i < count; ++i) logger()->log(4, "T", std::to_string(i) + " " + payload, "src/x", i);
    // File output ends here, before sizes and contents are examined.
    logger()->shutdown();

    const fs::path base = directory / "nested" / "logs" / "app.log";
    ASSERT_TRUE(fs::exists(base));
    EXPECT_TRUE(fs::exists(base.string() + ".1"));
    EXPECT_TRUE(fs::exists(base.string() + ".2"));
    EXPECT_FALSE(fs::exists(base.string() + ".3")) << "only three files are kept";
    // The limit holds for each file including its last line, so a line that no longer fits has to
    // go into the next file.
    for (const fs::path& file : {base, fs::path(base.string() + ".1"), fs::path(base.string() + ".2")})
        EXPECT_LE(fs::file_size(file), 1024u * 1024u) << file;

    // The newest line is last in the current file; the rotated files hold the
    // lines just before it, whole and in order.
    const auto current = readLines(base);
    ASSERT_FALSE(current.empty());
    // The tag before the number and the space after it make the match exact: " T: 3999 " cannot be
    // found inside another number or in the place at the end.
    EXPECT_NE(current.back().find(" T: " + std::to_string(count - 1) + " "), std::string::npos);
    const auto previous = readLines(base.string() + ".1");
    ASSERT_FALSE(previous.empty());
    // stoi() reads the leading number and stops at the space before the payload.
    const int lastOfPrevious = std::stoi(testsupport::messageOf(previous.back(), "T"));
    const int firstOfCurrent = std::stoi(testsupport::messageOf(current.front(), "T"));
    // Consecutive numbers across the boundary show that the rotation neither lost nor doubled a
    // line.
    EXPECT_EQ(lastOfPrevious + 1, firstOfCurrent);
}

TEST_F(LoggerTest, SendsEachLineAsOneDatagramToTheUdpSink) {
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unsigned short port = ntohs(address.sin_port);

    // recv() is called only once poll() reports data, so a missing datagram costs the timeout and
    // does not block the test.
    auto receive = [&](int timeoutMs) {
        pollfd descriptor{receiver, POLLIN, 0};
        if (::poll(&descriptor, 1, timeoutMs) <= 0) return std::string();
        char buffer[70000];
        const ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };

    logger()->configure(quiet());
    logger()->setUdpSink("127.0.0.1", port);
    logger()->log(4, "T", "first", "src/x", 1);
    logger()->log(3, "T", "second", "src/x", 2);
    // Each call takes one datagram. If both lines had been sent as one, the first message would
    // not match and the second receive would come back empty.
    const std::string first = receive(2000);
    const std::string second = receive(2000);
    EXPECT_EQ(testsupport::messageOf(first, "T"), "first") << first;
    EXPECT_EQ(testsupport::messageOf(second, "T"), "second") << second;

    logger()->setUdpSink("localhost", 0);  // port 0 turns it off
    logger()->log(4, "T", "third", "src/x", 3);
    // Silence can only be shown by waiting the timeout out in full, hence 200 ms here against 2000
    // ms where a line is expected.
    EXPECT_EQ(receive(200), "");

    // The sink is switched on again so that the silence below comes from shutdown() and not from
    // the port 0 above.
    logger()->setUdpSink("127.0.0.1", port);
    logger()->shutdown();  // closes the sink
    logger()->log(4, "T", "fourth", "src/x", 4);
    EXPECT_EQ(receive(200), "");
    ::close(receiver);
}

TEST_F(LoggerTest, OtherThreadsLogWhileTheUdpSinkHostResolvesAndTheLastSinkWins) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network and mount namespaces)";
    // SetUp only removes the directory, and the helper writes its resolver files into it.
    fs::create_directories(directory);
    // The body runs in the child, where a failed EXPECT would not reach the parent's result. It
    // therefore prints its findings and returns 1.
    const int status = runWithSilentResolver(directory, [](int dns) {
        // Created inside the child so that its port belongs to the new network namespace, the one
        // the logger's datagrams travel in.
        UdpReceiver receiver;
        logger()->configure(quiet());
        std::atomic<bool> resolving{true};
        std::thread slow([&] {
            // Names under .test are reserved and belong to no real host. The port is not 0, so the
            // call has to resolve the name rather than turn the sink off.
            logger()->setUdpSink("logsink.test", 9);  // the resolver never answers
            resolving.store(false);
        });
        // A query arriving at the DNS socket proves that the other thread is inside its lookup.
        // Timing a log call before that would show nothing.
        pollfd query{dns, POLLIN, 0};
        if (::poll(&query, 1, 5000) != 1) {
            std::fprintf(stderr, "setUdpSink sent no DNS query\n");
            return 1;
        }
        const auto before = std::chrono::steady_clock::now();
        logger()->log(4, "T", "while resolving", "src/x", 1);
        const auto took = std::chrono::steady_clock::now() - before;
        // Failures are collected instead of returned at once, because `slow` has to be joined
        // before this scope ends.
        int result = 0;
        // The resolver waits 3 s: a log call that waited for it has hung.
        if (took > std::chrono::seconds(1) || !resolving.load()) {
            std::fprintf(stderr, "a log call waited %lld ms for the resolver of setUdpSink\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            result = 1;
        }
        // A later call wins over the one still resolving, whatever the order
        // in which they end.
        logger()->setUdpSink("127.0.0.1", receiver.port);
        // Sent without waiting for the slow call to end, so the new sink must work even while the
        // older lookup is pending.
        logger()->log(4, "T", "to the later sink", "src/x", 2);
        const std::string first = receiver.receive(2000);
        // From here on the earlier call has ended. Had it put its own outcome in place of the
        // newer sink, the next line would not arrive.
        slow.join();
        logger()->log(4, "T", "after the earlier call ended", "src/x", 3);
        const std::string second = receiver.receive(2000);
        if (testsupport::messageOf(first, "T") != "to the later sink" ||
            testsupport::messageOf(second, "T") != "after the earlier call ended") {
            std::fprintf(stderr, "the later sink got \"%s\" and then \"%s\"\n", first.c_str(), second.c_str());
            result = 1;
        }
        return result;
    });
    // False when the child was killed at the deadline or died from a signal; its exit status means
    // something only after this check.
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LoggerTest, OwnOutputWritesToStandardError) {
    // Placed beside the fixture's directory, which does not exist in this test.
    const fs::path capture = fs::temp_directory_path() / ("oblinor-stderr-" + std::to_string(::getpid()));
    // Text already buffered must go to the real standard error before descriptor 2 is pointed
    // elsewhere.
    fflush(stderr);
    // Keeps the real standard error so that it can be put back. The switch is made on the
    // descriptor, so it catches output whichever way the logger writes to it.
    const int saved = ::dup(2);
    FILE* file = std::fopen(capture.c_str(), "w");
    ASSERT_NE(file, nullptr);
    ::dup2(::fileno(file), 2);

    LoggerConfiguration configuration;  // ownOutput is on by default
    logger()->configure(configuration);
    logger()->log(4, "T", "to the console", "src/x", 7);
    configuration.ownOutput = false;
    logger()->configure(configuration);
    logger()->log(4, "T", "not to the console", "src/x", 8);

    // Flushed while descriptor 2 still points at the capture file, so pending text lands there and
    // not on the console.
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(file);
    const auto lines = readLines(capture);
    fs::remove(capture);
    // Exactly one line covers both halves: own output works by default, and a second configure()
    // turns it off.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testsupport::messageOf(lines[0], "T"), "to the console");
}

TEST_F(LoggerTest, ShutdownSilencesEveryOutputUntilTheNextConfigure) {
    LoggerConfiguration configuration = quiet();
    configuration.logPath = directory.string();
    configuration.logName = "a.log";
    logger()->configure(configuration);
    logger()->log(4, "T", "before", "src/x", 1);
    logger()->shutdown();
    // Level 2 passes the threshold of 4 easily, so only the shutdown can keep this line out.
    logger()->log(2, "T", "after", "src/x", 2);
    EXPECT_FALSE(logger()->isLoggable(2));

    auto lines = readLines(directory / "a.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testsupport::messageOf(lines[0], "T"), "before");
    EXPECT_EQ(recorder.snapshot().size(), 1u) << "the callback is dropped by shutdown";

    logger()->configure(configuration);
    logger()->log(4, "T", "again", "src/x", 3);
    // Read with the logger still running, so a line must have reached the file by the time log()
    // returns.
    lines = readLines(directory / "a.log");
    ASSERT_EQ(lines.size(), 2u) << "the file is appended to, not truncated";
    EXPECT_EQ(testsupport::messageOf(lines[1], "T"), "again");
}

TEST_F(LoggerTest, CallbackThatLogsIsNotCalledAgainForItsOwnLine) {
    logger()->configure(quiet());
    int calls = 0;
    // Replaces the fixture's recorder. Logging from inside would recurse without end if the logger
    // called back for that line too.
    logger()->setOutputCallback([&](const std::string&) {
        ++calls;
        logger()->log(4, "T", "from inside", "src/x", 2);
    });
    logger()->log(4, "T", "outside", "src/x", 1);
    // Checked straight after log(), so the callback has to run within the call: once for "outside"
    // and not for "from inside".
    EXPECT_EQ(calls, 1);
}
