// Black-box tests of the oblinor program: real processes talking over
// interface lo. Each `serve` runs in a process group of its own with a unique
// name and a control port it picked itself (--port 0, read from its "ready"
// line); every wait has a deadline; every process is stopped at the end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// posix_spawn takes the child's environment as an argument; handing this on gives each tool the
// environment of the test program.
extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The process id keeps test programs that run at the same time apart, the counter keeps names
// within one program apart: process 4242 gets cli-serve-4242-0 first, then -1 at the end for the
// next name of whatever role.
std::string uniqueName(const std::string& role) {
    static std::atomic<int> counter{0};
    return "cli-" + role + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// A temporary folder removed at the end.
struct TempDir {
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/oblinor-cli-XXXXXX";
        path = mkdtemp(pattern);
    }
    // Declare the folder before the tools that write into it: destruction runs in reverse order,
    // so they are stopped before it goes. rm removes symbolic links themselves and does not follow
    // them.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

void writeFile(const std::string& path, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before a tool started next can look for it.
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a missing error file simply adds no
// text to a failure message.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat info {};
    // lstat and not stat, so that a symbolic link counts as existing even when its target is
    // missing.
    return ::lstat(path.c_str(), &info) == 0;
}

// One running oblinor process: standard output through a pipe, read line by
// line with deadlines; standard error into a file.
class Tool {
public:
    Tool(const std::vector<std::string>& args, const std::string& errorFile) : errorFile_(errorFile) {
        int out[2];
        // Close-on-exec keeps both pipe ends out of other tools started later. A write end
        // inherited there would hold the pipe open, and the reader would not see its end when this
        // tool exits. The dup2 below gives the child a descriptor 1 without that flag.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is empty, so a tool that reads it gets end of file at once instead of
        // waiting on the terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Appending lets several runs share one error file, as the help test does. A caller that
        // wants the errors of one run alone must pass a fresh name, as run() does.
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);  // a group of its own: strays are easy to find
        // Without this flag the group set above is ignored. With it the group's id equals the
        // child's process id, which the destructor and the signal test rely on.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        std::vector<std::string> argv = {OBLINOR_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        // These pointers lead into the strings of `argv`, so they are collected only after it has
        // its final size; a later insertion could move the strings.
        for (auto& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        if (posix_spawn(&pid_, OBLINOR_TOOL, &actions, &attributes, pointers.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // The parent must drop its copy of the write end, or reading would never reach the end of
        // the output.
        close(out[1]);
        fd_ = out[0];
    }

    ~Tool() {
        // Signals the whole group, so children the tool started go with it. This is done only
        // while the exit has not been collected, because afterwards the id could belong to another
        // process. The wait then collects the killed tool so that no zombie stays behind.
        if (pid_ > 0 && !exited_) {
            ::kill(-pid_, SIGKILL);
            waitExit(std::chrono::seconds(10));
        }
        if (fd_ >= 0) close(fd_);
    }

    pid_t pid() const { return pid_; }

    // The next line of standard output, or nothing at the deadline or at its end.
    std::optional<std::string> nextLine(Clock::time_point deadline) {
        while (true) {
            // Looks at the buffer before the clock and the pipe: one read may bring several lines,
            // and those already here are handed out even after the deadline or the end of output.
            // Text after the last newline is never returned.
            auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                lines_.push_back(line);
                return line;
            }
            if (fd_ < 0) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            int n = poll(&p, 1, static_cast<int>(left));
            // Neither a timeout nor an interrupted poll ends the wait by itself; the next round
            // computes the time left and decides.
            if (n <= 0) continue;
            char chunk[4096];
            ssize_t got = read(fd_, chunk, sizeof chunk);
            // End of output and a read error are treated alike. Setting the descriptor to -1 makes
            // the next round return nothing and keeps the destructor from closing it again.
            if (got <= 0) {
                close(fd_);
                fd_ = -1;
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    // Reads JSON lines until one satisfies `match`.
    std::optional<json> waitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout) {
        // One deadline covers the whole search, not each line. Lines that do not match are
        // consumed and remain only in lines_, so a test must wait for things in the order the tool
        // prints them. A line that is not JSON fails the test but does not end the search.
        auto deadline = Clock::now() + timeout;
        while (auto line = nextLine(deadline)) {
            json object = json::parse(*line, nullptr, false);
            EXPECT_FALSE(object.is_discarded()) << "not JSON: " << *line;
            if (!object.is_discarded() && match(object)) return object;
        }
        return std::nullopt;
    }

    std::optional<json> waitForEvent(const std::string& event, std::chrono::milliseconds timeout) {
        return waitFor([&](const json& o) { return o.value("event", "") == event; }, timeout);
    }

    std::optional<json> waitForRequest(const std::string& request, std::chrono::milliseconds timeout) {
        // The comparison is for the whole name, so waiting for "receive" passes over "received"
        // and the other way round.
        return waitFor(
            [&](const json& o) { return o.value("event", "") == "request" && o.value("request", "") == request; },
            timeout);
    }

    // Exit code, or -1 (killed by a signal), or nothing when it is still running at the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        // The system hands out an exit status once; later calls, the destructor's check included,
        // use the stored one.
        if (exited_) return code_;
        auto deadline = Clock::now() + timeout;
        while (true) {
            int status = 0;
            // waitpid has no timeout of its own, so this asks without blocking every 10 ms. The
            // deadline is checked after asking, which means a timeout of zero still notices a
            // process that has already ended.
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return code_;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Reaches the tool alone and not its group, unlike the destructor: a tool asked to stop has to
    // end its own children, and the signal test checks that it does.
    void signal(int number) { ::kill(pid_, number); }
    std::string errors() const { return readFile(errorFile_); }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::string errorFile_;
    bool exited_ = false;
    int code_ = -1;
};

// `code` is the exit status, -1 when a signal ended the tool and -2 when it was still running at
// the deadline. The tests expect 0, 1 or 2, so neither special value can pass for an expected
// result.
struct Result {
    int code = -1;
    std::vector<json> lines;
    std::string errors;
};

// Runs one oblinor command to its end (killed after `timeout`).
Result run(const TempDir& dir, const std::vector<std::string>& args,
           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    static std::atomic<int> counter{0};
    // Each run gets its own error file, because Tool appends and `errors` must hold the text of
    // this command alone.
    Tool tool(args, dir / ("run-" + std::to_string(counter++) + ".err"));
    Result result;
    auto deadline = Clock::now() + timeout;
    // Reads to the end of the output before waiting for the exit; otherwise a tool that prints
    // more than the pipe holds would block on writing and never end.
    while (auto line = tool.nextLine(deadline)) {
        json object = json::parse(*line, nullptr, false);
        EXPECT_FALSE(object.is_discarded()) << "not JSON: " << *line;
        if (!object.is_discarded()) result.lines.push_back(object);
    }
    // Waits only for what is left of the timeout, and at least zero, since reading may have used
    // it up. With zero left, an exit that has already happened is still seen.
    auto code = tool.waitExit(std::chrono::milliseconds(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count())));
    result.code = code ? *code : -2;
    result.errors = tool.errors();
    return result;
}

bool tcpPortFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Lets the bind succeed while old connections on the port are still in TIME_WAIT. A socket
    // that is listening there still makes it fail, and that is what the test wants to find out.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

// rtsp://HOST:PORT/path (or rtsps://) with HOST replaced by 127.0.0.1: tests only ever connect to loopback.
std::string onLoopback(const std::string& url) {
    // rfind with position 0 only matches at the start, so this is a prefix test.
    const std::string scheme = url.rfind("rtsps://", 0) == 0 ? "rtsps://" : "rtsp://";
    if (url.rfind(scheme, 0) != 0) return url;
    // Cuts at the first ':' or '/' after the scheme, so the port and the path survive. A URL with
    // another scheme, or with neither port nor path, comes back unchanged.
    auto hostEnd = url.find_first_of(":/", scheme.size());
    if (hostEnd == std::string::npos) return url;
    return scheme + "127.0.0.1" + url.substr(hostEnd);
}

// A served device: `oblinor serve` with --files, --inbox and a profile.
class Served {
public:
    Served(const TempDir& dir, const std::string& name, std::vector<std::string> extra = {}) : name_(name) {
        std::vector<std::string> args = {"--json", "serve", "--name", name, "--port", "0", "--interface", "lo",
                                         "--rtsp-port", "0"};
        // The test's own options follow the common ones, so every device listens on interface lo
        // and picks its own ports.
        args.insert(args.end(), extra.begin(), extra.end());
        tool_ = std::make_unique<Tool>(args, dir / (name + ".err"));
        // If no "ready" line comes in time, this stays a null value, port_ stays 0 and ready() is
        // false. The constructor itself does not fail the test; the caller has to ask.
        ready_ = tool_->waitForEvent("ready", std::chrono::seconds(30)).value_or(json());
        if (ready_.is_object()) port_ = ready_.value("control_port", 0);
    }

    // Means that a control port was reported. The discovery test starts one device with
    // --no-control and therefore does not ask this of it.
    bool ready() const { return port_ > 0; }
    const json& readyLine() const { return ready_; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& name() const { return name_; }
    Tool& tool() { return *tool_; }

private:
    std::string name_;
    std::unique_ptr<Tool> tool_;
    json ready_;
    int port_ = 0;
};

// Gives each test a fresh folder: `files` is what the device serves, while secret.txt lies beside
// it and must stay out of reach. `fetched` takes what ctl downloads and `inbox` what the device
// receives.
class CliServe : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((dir / "files").c_str(), 0755);
        mkdir((dir / "files/sub").c_str(), 0755);
        mkdir((dir / "fetched").c_str(), 0755);
        writeFile(dir / "files/hello.txt", "hello from the served folder\n");
        std::string big(100000, '\0');
        // 7919 leaves 239 when divided by 256, so the bytes run 0, 239, 222 and so on. As 239 is
        // odd, each stretch of 256 bytes holds every byte value once; a transfer that stops at a
        // zero byte or converts line ends would change the file.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) & 0xff);
        writeFile(dir / "files/sub/big.bin", big);
        writeFile(dir / "secret.txt", "not for peers\n");
        // A link inside the served folder whose target is outside, for the "escape" case: its name
        // looks harmless and only resolving it shows where it leads.
        symlink((dir / "secret.txt").c_str(), (dir / "files/escape").c_str());
        // 70000 bytes and the three of "end" make the 70003 that the tests expect; the different
        // tail shows up a file that lost its last bytes.
        writeFile(dir / "upload.bin", std::string(70000, 'u') + "end");
        // The answers expected from the "get" commands come from these values, so the table of
        // commands has to change with them.
        writeFile(dir / "profile.json",
                  R"({"device":{"type":"test camera","version":"9.9","mac":"02:00:00:00:00:01","serial_number":"SN-1"},)"
                  R"("camera":{"width":1280,"height":720,"frame_rate":25},"microphone":{"mute":false,"volume":7},)"
                  R"("speaker":{"mute":true,"volume":3,"sound_mode":2},"customer_reply":"pong"})");
    }

    std::unique_ptr<Served> serve(std::vector<std::string> extra = {}) {
        // Advertising and browsing are off because these tests reach the device by its address;
        // discovery has a test of its own.
        std::vector<std::string> args = {"--no-advertise", "--no-browse",   "--profile", dir / "profile.json",
                                         "--files",        dir / "files",   "--inbox",   dir / "inbox"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto served = std::make_unique<Served>(dir, uniqueName("serve"), args);
        // A function that returns a value cannot use ASSERT, so this records the failure and its
        // reason, and each test stops itself with its own ASSERT on ready().
        EXPECT_TRUE(served->ready()) << served->tool().errors();
        return served;
    }

    Result ctl(const Served& served, std::vector<std::string> args) {
        // Every command is a new ctl process, so anything one command leaves for the next, such as
        // changed camera settings, is kept by the device.
        std::vector<std::string> all = {"--json", "ctl", served.address()};
        all.insert(all.end(), args.begin(), args.end());
        return run(dir, all);
    }

    TempDir dir;
};

TEST_F(CliServe, EveryCtlCommandReachesTheServedDevice) {
    auto served = serve();
    ASSERT_TRUE(served->ready());
    // command, the request the device reports (empty: none), fields of that
    // request, fields of ctl's own result line.
    struct Row {
        std::vector<std::string> args;
        std::string request;
        json requestFields;
        json resultFields;
    };
    // The rows run in this order against one device, and some depend on earlier ones. "set camera"
    // changes the width from 1280 to 640 and adds a hue of 3, and the next "get camera" must show
    // both. Likewise the speaker ends with volume 9 and sound mode 1. The two "stop" rows report
    // that nothing was running because no row starts a stream.
    const std::vector<Row> rows = {
        {{"ring", "on"}, "ring", {{"ring", true}}, {{"ring", true}}},
        {{"ring", "off"}, "ring", {{"ring", false}}, {{"ring", false}}},
        {{"key", "-1"}, "key", {{"key", -1}}, {{"key", -1}}},
        {{"upgrade", "start"}, "upgrade", {{"upgrade", true}}, {}},
        {{"upgrade", "stop"}, "upgrade", {{"upgrade", false}}, {}},
        {{"upgrade-progress", "42"}, "upgrade_progress", {{"progress", 42}}, {}},
        {{"channel", "join", "7"}, "channel_join", {{"channel", 7}}, {}},
        {{"channel", "leave", "7"}, "channel_leave", {{"channel", 7}}, {}},
        {{"rtsp-server", "status", "3"}, "rtsp_server_status", {{"status", 3}}, {}},
        {{"rtsp-server", "stop"}, "rtsp_server_stop", {{"was_running", false}}, {}},
        {{"rtsp-client", "status", "4"}, "rtsp_client_status", {{"status", 4}}, {}},
        {{"rtsp-client", "stop"}, "rtsp_client_stop", {{"was_playing", false}}, {}},
        {{"log-level", "debug"}, "", {}, {{"level", 5}}},
        {{"log-level", "4"}, "", {}, {{"level", 4}}},
        {{"log-sink", "127.0.0.1", "0"}, "", {}, {{"host", "127.0.0.1"}, {"port", 0}}},
        {{"say", "ping", "there"}, "customer", {{"data", "ping there"}, {"reply", "pong"}}, {{"reply", "pong"}}},
        {{"log", "a real-time line"}, "log", {{"log", "a real-time line"}}, {}},
        {{"get", "device"}, "get_device", {},
         {{"device", {{"type", "test camera"}, {"version", "9.9"}, {"mac", "02:00:00:00:00:01"}, {"serial_number", "SN-1"}}}}},
        {{"get", "camera"}, "get_camera", {}, {{"camera", {{"width", 1280}, {"height", 720}, {"frame_rate", 25}}}}},
        {{"set", "camera", "width=640", R"({"hue":3})"}, "set_camera", {{"camera", {{"width", 640}, {"hue", 3}, {"height", 720}}}},
         {{"camera", {{"width", 640}, {"hue", 3}}}}},
        {{"get", "camera"}, "get_camera", {}, {{"camera", {{"width", 640}, {"hue", 3}, {"codec_type", "H264"}}}}},
        {{"get", "microphone"}, "get_microphone", {}, {{"microphone", {{"mute", false}, {"volume", 7}}}}},
        {{"set", "microphone", "mute=on"}, "set_microphone", {{"microphone", {{"mute", true}, {"volume", 7}}}}, {}},
        {{"get", "speaker"}, "get_speaker", {}, {{"speaker", {{"mute", true}, {"volume", 3}, {"sound_mode", 2}}}}},
        {{"set", "speaker", "volume=9", "sound_mode=1"}, "set_speaker",
         {{"speaker", {{"mute", true}, {"volume", 9}, {"sound_mode", 1}}}}, {}},
        {{"get", "speaker"}, "get_speaker", {}, {{"speaker", {{"volume", 9}, {"sound_mode", 1}}}}},
        {{"get", "streams"}, "get_streams", {{"streams", 0}}, {{"streams", json::array()}}},
        {{"fetch", "name", "hello.txt", dir / "fetched"}, "fetch", {{"ok", true}, {"value", "hello.txt"}},
         {{"name", "hello.txt"}, {"size", 29}}},
        {{"fetch", "path", "sub/big.bin", dir / "fetched"}, "fetch", {{"ok", true}, {"size", 100000}},
         {{"name", "big.bin"}, {"size", 100000}}},
        {{"send", "name", "upload", dir / "upload.bin"}, "receive", {{"ok", true}, {"name", "upload.bin"}, {"size", 70003}},
         {{"size", 70003}}},
    };
    for (const auto& row : rows) {
        std::string label;
        for (const auto& a : row.args) label += a + " ";
        Result result = ctl(*served, row.args);
        ASSERT_EQ(result.code, 0) << label << "\n" << result.errors;
        ASSERT_EQ(result.lines.size(), 1u) << label;
        // With --json a command prints exactly one result line, as checked just above.
        const json& line = result.lines[0];
        EXPECT_EQ(line.value("ok", false), true) << label << line.dump();
        EXPECT_EQ(line.value("address", ""), served->address()) << label;
        for (auto it = row.resultFields.begin(); it != row.resultFields.end(); ++it) {
            // Objects are compared only in the members the row names, so more fields in the answer
            // do not fail it: the first "get camera" row leaves out the codec_type that the later
            // one checks.
            if (it.value().is_object()) {
                for (auto member = it.value().begin(); member != it.value().end(); ++member)
                    EXPECT_EQ(line[it.key()][member.key()], member.value()) << label << " " << member.key() << line.dump();
            } else {
                EXPECT_EQ(line[it.key()], it.value()) << label << " " << it.key() << line.dump();
            }
        }
        if (row.request.empty()) continue;
        // Collecting each row's request before the next command keeps the device's output in step
        // with the table. It also tells the two "ring" rows apart, which share a request name and
        // differ only in their fields.
        auto request = served->tool().waitForRequest(row.request, std::chrono::seconds(5));
        ASSERT_TRUE(request) << label << ": the device reported no " << row.request;
        EXPECT_EQ(request->value("from", ""), "127.0.0.1") << label;
        // The device reports the settings as they are after the change: for "set camera" the
        // request also carries the untouched height of 720, while the row asks ctl's own answer
        // only for the two values sent.
        for (auto it = row.requestFields.begin(); it != row.requestFields.end(); ++it) {
            if (it.value().is_object()) {
                for (auto member = it.value().begin(); member != it.value().end(); ++member)
                    EXPECT_EQ((*request)[it.key()][member.key()], member.value()) << label << request->dump();
            } else {
                EXPECT_EQ((*request)[it.key()], it.value()) << label << request->dump();
            }
        }
    }

    // The transferred files arrived intact; both ends show the same checksum.
    EXPECT_EQ(readFile(dir / "fetched/hello.txt"), readFile(dir / "files/hello.txt"));
    EXPECT_EQ(readFile(dir / "fetched/big.bin"), readFile(dir / "files/sub/big.bin"));
    EXPECT_EQ(readFile(dir / "inbox/upload.bin"), readFile(dir / "upload.bin"));
    // The upload gives two reports. The loop has already consumed "receive", the answer to the
    // request; "received" follows with the size of the stored file.
    auto stored = served->tool().waitForRequest("received", std::chrono::seconds(5));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value("size", 0), 70003);
    // Sends the file once more because the loop did not keep ctl's result line, and the checksum
    // in it is needed here.
    Result sent = ctl(*served, {"send", "name", "again", dir / "upload.bin"});
    ASSERT_EQ(sent.code, 0) << sent.errors;
    auto again = served->tool().waitForRequest("received", std::chrono::seconds(5));
    ASSERT_TRUE(again);
    // The two defaults differ on purpose: if both sides lacked the checksum, "" and "x" would
    // still not be equal. Other comparisons of two reported values below do the same.
    EXPECT_EQ(again->value("sha256", ""), sent.lines.at(0).value("sha256", "x"));
}

TEST_F(CliServe, RefusesToServeAnythingOutsideItsFolder) {
    auto served = serve();
    ASSERT_TRUE(served->ready());
    // Covers each way out of the folder. "sub/../../secret.txt" starts in a folder that exists and
    // then climbs two levels, so a check of the beginning alone would let it through. The last two
    // cases stay inside but name nothing that can be sent.
    struct {
        const char* value;
        const char* reason;
    } cases[] = {
        {"../secret.txt", "outside the served folder"},
        {"sub/../../secret.txt", "outside the served folder"},
        {"escape", "outside the served folder"},  // a symbolic link that leads out
        {"/etc/passwd", "absolute path refused"},
        {"sub", "not a regular file"},
        {"missing.txt", "no such file"},
    };
    for (const auto& c : cases) {
        Result result = ctl(*served, {"fetch", "name", c.value, dir / "fetched"});
        EXPECT_EQ(result.code, 1) << c.value;
        ASSERT_EQ(result.lines.size(), 1u) << c.value;
        EXPECT_EQ(result.lines[0].value("ok", true), false) << c.value;
        // The readable message goes to standard error even with --json, beside the JSON line on
        // standard output.
        EXPECT_NE(result.errors.find("oblinor: "), std::string::npos) << c.value;
        auto request = served->tool().waitForRequest("fetch", std::chrono::seconds(5));
        ASSERT_TRUE(request) << c.value;
        // The default is the opposite of the expected value, so a report without the field fails
        // as well.
        EXPECT_EQ(request->value("ok", true), false) << c.value;
        EXPECT_EQ(request->value("reason", ""), c.reason) << c.value;
    }
    // Nothing arrived, not even the controller's temporary file.
    EXPECT_FALSE(exists(dir / "fetched/secret.txt"));
    EXPECT_FALSE(exists(dir / "fetched/passwd"));
    EXPECT_FALSE(exists(dir / "fetched/file"));

    // A symbolic link in the inbox is never written through. The upload is
    // large, so the device refuses it while ctl still writes: ctl must fail
    // with its reason, not die of SIGPIPE.
    writeFile(dir / "large.bin", std::string(4 << 20, 'L'));
    // The link has the name under which the upload would be stored, so writing through it would
    // replace secret.txt.
    symlink((dir / "secret.txt").c_str(), (dir / "inbox/large.bin").c_str());
    Result sent = ctl(*served, {"send", "name", "x", dir / "large.bin"});
    // Tells the two endings apart: 1 is ctl's own failure, while a ctl killed by SIGPIPE would
    // give -1.
    EXPECT_EQ(sent.code, 1);
    auto refused = served->tool().waitForRequest("receive", std::chrono::seconds(5));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("ok", true), false);
    // Reading the target itself proves that no byte went through the link, whatever the two
    // programs reported.
    EXPECT_EQ(readFile(dir / "secret.txt"), "not for peers\n");
}

TEST_F(CliServe, FailuresAndUsageErrors) {
    auto served = serve();
    ASSERT_TRUE(served->ready());
    // Exit code 2 stands for a command line that is wrong in itself, 1 for a well-formed command
    // that could not be carried out, such as sending a missing file or a folder.
    struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"ring", "maybe"}, 2},
        {{"key"}, 2},
        {{"set", "camera", "colour=red"}, 2},
        {{"set", "device", "type=x"}, 2},
        {{"fly"}, 2},
        {{"send", "name", "x", dir / "nothing-here"}, 1},
        {{"send", "name", "x", dir / "files"}, 1},
        {{"rtsp-client", "start", "http://127.0.0.1/"}, 1},  // the device refuses anything but rtsp://
    };
    for (const auto& c : cases) {
        Result result = ctl(*served, c.args);
        EXPECT_EQ(result.code, c.code) << c.args[0] << " " << result.errors;
        EXPECT_NE(result.errors.find("oblinor: "), std::string::npos) << c.args[0];
    }
    // A device that is not there: the reason is the library's error line.
    int closed = served->port();
    served.reset();
    Result result = run(dir, {"--json", "ctl", "127.0.0.1:" + std::to_string(closed), "ring", "on"});
    EXPECT_EQ(result.code, 1);
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_NE(result.lines[0].value("error", "").find("setRing error"), std::string::npos) << result.lines[0].dump();
}

TEST_F(CliServe, StopsCleanlyOnSigterm) {
    // Each signal gets a new device, with a running stream and one handled request, so that there
    // is something to clean up when it arrives.
    for (int signal : {SIGTERM, SIGINT}) {
        auto served = serve({"--test-pattern"});
        ASSERT_TRUE(served->ready());
        ASSERT_EQ(ctl(*served, {"rtsp-server", "start"}).code, 0);
        ASSERT_EQ(ctl(*served, {"ring", "on"}).code, 0);
        int port = served->port();
        // The tool leads its own group, so its process id is also the group's id. It is kept here
        // to look for leftover children after the exit.
        pid_t group = served->tool().pid();
        served->tool().signal(signal);
        // The "stopped" line has to come before the exit is awaited, since it shows that the tool
        // went through its own shutdown and which signal it saw.
        auto stopped = served->tool().waitForEvent("stopped", std::chrono::seconds(15));
        ASSERT_TRUE(stopped) << served->tool().errors();
        EXPECT_EQ(stopped->value("signal", 0), signal);
        auto code = served->tool().waitExit(std::chrono::seconds(15));
        ASSERT_TRUE(code) << "serve did not exit";
        EXPECT_EQ(*code, 0) << served->tool().errors();
        // No process of its group is left (the ffmpeg child included), and the port is free again.
        EXPECT_EQ(::kill(-group, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        EXPECT_TRUE(tcpPortFree(port));
    }
}

TEST_F(CliServe, PublishesAndPlaysAStream) {
    auto a = serve({"--test-pattern", "--tone"});
    ASSERT_TRUE(a->ready());
    Result started = ctl(*a, {"rtsp-server", "start"});
    ASSERT_EQ(started.code, 0) << started.errors;
    // Checks the device's side as well: ctl's exit code says the request was answered, this line
    // says the device itself reports a started stream.
    auto publishing = a->tool().waitForRequest("rtsp_server_start", std::chrono::seconds(10));
    ASSERT_TRUE(publishing);
    EXPECT_EQ(publishing->value("ok", false), true);

    Result streams = ctl(*a, {"get", "streams"});
    ASSERT_EQ(streams.code, 0) << streams.errors;
    const json& list = streams.lines.at(0)["streams"];
    ASSERT_EQ(list.size(), 1u) << streams.lines[0].dump();
    EXPECT_EQ(list[0]["video_enable"], true);
    // The test passes no sizes or rates, so 640 by 480 at 30 frames and 48000 samples are what the
    // tool uses by itself for its pattern and tone. A change of those defaults has to be made here
    // too.
    EXPECT_EQ(list[0]["video_stream"]["width"], 640);
    EXPECT_EQ(list[0]["video_stream"]["height"], 480);
    EXPECT_EQ(list[0]["video_stream"]["frame_rate"], 30);
    EXPECT_EQ(list[0]["audio_enable"], true);
    EXPECT_EQ(list[0]["audio_stream"]["sample_rate"], 48000);
    // The device lists the URL with a host of its own choosing; only the port and the path of it
    // are used.
    const std::string url = onLoopback(list[0].value("url", ""));

    // Plays the same stream once without and once with --tcp, so that both ways of carrying the
    // media are tried.
    for (bool tcp : {false, true}) {
        std::vector<std::string> args = {"--json", "play", url, "--frames", "30", "--seconds", "20",
                                         "--video-out", dir / "video.264", "--audio-out", dir / "audio.raw"};
        if (tcp) args.push_back("--tcp");
        Result played = run(dir, args);
        ASSERT_EQ(played.code, 0) << played.errors;
        // The summary must be the very last line. The reference points into `played`, which lives
        // to the end of this round.
        const json& summary = played.lines.back();
        EXPECT_EQ(summary.value("event", ""), "summary");
        EXPECT_GE(summary.value("video_frames", 0), 30);
        // Decoding can only begin at a key frame, so a playable recording needs at least one.
        EXPECT_GE(summary.value("key_frames", 0), 1);
        bool sawVideoConfig = false;
        for (const auto& line : played.lines)
            if (line.value("event", "") == "video_config") {
                sawVideoConfig = true;
                EXPECT_EQ(line.value("width", 0), 640);
                EXPECT_EQ(line.value("codec", ""), "H264");
            }
        EXPECT_TRUE(sawVideoConfig);
        // A rough lower bound that shows encoded video was written; the test does not decode it.
        EXPECT_GT(readFile(dir / "video.264").size(), 1000u);
    }

    // Device B plays A's stream when asked to.
    auto b = serve();
    ASSERT_TRUE(b->ready());
    Result client = ctl(*b, {"rtsp-client", "start", url});
    ASSERT_EQ(client.code, 0) << client.errors;
    // The answer to ctl only shows that the start was accepted. The stream's size in B's own
    // output shows that B connected to A and received its description.
    auto config = b->tool().waitForEvent("video_config", std::chrono::seconds(15));
    ASSERT_TRUE(config) << b->tool().errors();
    EXPECT_EQ(config->value("width", 0), 640);
    ASSERT_EQ(ctl(*b, {"rtsp-client", "stop"}).code, 0);
    // The end of playing is reported as an event of type "rtsp_client", not as a request, hence
    // the condition written out here.
    auto summary = b->tool().waitFor(
        [](const json& o) { return o.value("event", "") == "rtsp_client" && o.value("what", "") == "stopped"; },
        std::chrono::seconds(10));
    ASSERT_TRUE(summary);

    ASSERT_EQ(ctl(*a, {"rtsp-server", "stop"}).code, 0);
    // With nothing published the command still succeeds and gives an empty list.
    Result none = ctl(*a, {"get", "streams"});
    ASSERT_EQ(none.code, 0);
    EXPECT_TRUE(none.lines.at(0)["streams"].empty());
}

// A port on loopback that nothing listens on right now.
int unusedTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // Binding to port 0 lets the system pick a free port and getsockname tells which. The socket
    // never listens and is closed again, so a connection to that port is refused. The result is 0
    // if either call fails.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A long-running device frees every player it stops or replaces: however many
// cycles it went through, only players whose clients are still finishing a
// callback are left.
TEST_F(CliServe, StoppedAndReplacedPlayersAreFreed) {
    auto served = serve();
    ASSERT_TRUE(served->ready());
    // Nothing answers at this address, so the players are stopped and replaced while they deal
    // with failing connections.
    const std::string nowhere = "rtsp://127.0.0.1:" + std::to_string(unusedTcpPort()) + "/none";
    // Each call consumes one report, so two calls in a row give the reports of two different
    // players.
    auto nextStopped = [&] {
        return served->tool().waitFor(
            [](const json& o) { return o.value("event", "") == "rtsp_client" && o.value("what", "") == "stopped"; },
            std::chrono::seconds(10));
    };
    // Each cycle makes two players, 30 in all. If none were freed, the first cycle would end with
    // 2 alive, which is still allowed, and the second would already report 3 or more.
    constexpr int kCycles = 15;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // start, start again (replaces the first player), stop
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"rtsp-client", "start", nowhere}, {"rtsp-client", "start", nowhere},
              {"rtsp-client", "stop"}}) {
            Result result = ctl(*served, command);
            ASSERT_EQ(result.code, 0) << "cycle " << cycle << " " << command[1] << "\n" << result.errors;
        }
        // Counted after the stopped player was handed back: it may still be
        // in a connection callback, and so may the one stopped just before.
        for (int stopped = 0; stopped < 2; ++stopped) {
            auto summary = nextStopped();
            ASSERT_TRUE(summary) << "cycle " << cycle << ": no stopped player reported";
            // The default of 1000 makes a report without the count fail.
            EXPECT_LE(summary->value("players_alive", 1000), 2) << "cycle " << cycle << " " << summary->dump();
        }
    }
}

TEST(CliStream, StreamAndPlay) {
    TempDir dir;
    Tool stream({"--json", "stream", "--test-pattern", "--port", "0", "--interface", "lo", "--name", uniqueName("s"),
                 "--seconds", "60"},
                dir / "stream.err");
    auto ready = stream.waitForEvent("ready", std::chrono::seconds(30));
    ASSERT_TRUE(ready) << stream.errors();
    EXPECT_EQ((*ready)["video_stream"]["width"], 640);
    // Only the test pattern was asked for, without --tone, so audio must be off. The default of
    // true makes a missing field fail.
    EXPECT_EQ(ready->value("audio_enable", true), false);
    // run() returns only when play has ended, so the stream is still up for the whole playback and
    // is told to stop afterwards.
    Result played = run(dir, {"--json", "play", onLoopback(ready->value("url", "")), "--frames", "10", "--tcp"});
    EXPECT_EQ(played.code, 0) << played.errors;
    stream.signal(SIGTERM);
    auto stopped = stream.waitForEvent("stopped", std::chrono::seconds(15));
    ASSERT_TRUE(stopped);
    // The counter comes with the final report, so it can only be checked once the stream was asked
    // to stop.
    EXPECT_GT(stopped->value("video_frames_pushed", 0), 0);
    EXPECT_EQ(stream.waitExit(std::chrono::seconds(15)).value_or(-2), 0);

    // Nothing listens here: the connection error ends play with exit code 1.
    Result refused = run(dir, {"--json", "play", "rtsp://127.0.0.1:1/none", "--seconds", "10"});
    EXPECT_EQ(refused.code, 1);
}

TEST(CliDevices, FindsServedDevicesOnLoopback) {
    TempDir dir;
    // A is here only to watch, so it runs without a control port, and it starts before B so that
    // it can see B appear. Neither device gets --no-advertise or --no-browse, unlike those of the
    // fixture above.
    Served a(dir, uniqueName("a"), {"--no-control"});
    Served b(dir, uniqueName("b"));
    ASSERT_TRUE(b.ready()) << b.tool().errors();

    Result found = run(dir, {"--json", "devices", "--interface", "lo", "--find", b.name(), "--timeout", "15"});
    ASSERT_EQ(found.code, 0) << found.errors;
    ASSERT_GE(found.lines.size(), 1u);
    const json& device = found.lines[0];
    EXPECT_EQ(device.value("name", ""), b.name());
    const std::string address = device.value("address", "");
    // Compares only the port, the part after the last ':', because the host in the found address
    // is not fixed by the test.
    EXPECT_EQ(address.substr(address.rfind(':') + 1), std::to_string(b.port()));
    EXPECT_FALSE(device.value("uuid", "").empty());
    EXPECT_EQ(device.value("version", "").size(), 14u);

    // A browses too: it reports B coming, then going once B stops.
    auto added = a.tool().waitFor(
        [&](const json& o) { return o.value("event", "") == "device_add" && o.value("name", "") == b.name(); },
        std::chrono::seconds(15));
    ASSERT_TRUE(added) << a.tool().errors();
    // B is asked to stop instead of being killed, which gives it the chance to withdraw its
    // announcement. After a plain kill, A could only notice once the announcement ran out.
    b.tool().signal(SIGTERM);
    ASSERT_EQ(b.tool().waitExit(std::chrono::seconds(15)).value_or(-2), 0);
    auto removed = a.tool().waitFor(
        [&](const json& o) { return o.value("event", "") == "device_remove" && o.value("name", "") == b.name(); },
        std::chrono::seconds(15));
    EXPECT_TRUE(removed);

    // No device carries this fresh name, so the search runs into its timeout; one second keeps
    // that short.
    Result missing = run(dir, {"--json", "devices", "--interface", "lo", "--find", uniqueName("nobody"), "--timeout", "1"});
    EXPECT_EQ(missing.code, 1);
}

TEST(CliHelp, EveryCommandHasHelp) {
    TempDir dir;
    for (const char* command : {"serve", "devices", "ctl", "stream", "play", "pair", "pairings"}) {
        // Help is plain text, so this uses Tool directly: run() would report each line as not
        // JSON.
        Tool tool({command, "--help"}, dir / "help.err");
        std::string text;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (auto line = tool.nextLine(deadline)) text += *line + "\n";
        EXPECT_EQ(tool.waitExit(std::chrono::seconds(10)).value_or(-2), 0) << command;
        // The text must begin with the usage line of the command that was asked for, so a general
        // help text would not pass.
        EXPECT_EQ(text.rfind(std::string("usage: oblinor ") + command, 0), 0u) << text;
    }
    // run() also checks that whatever appears on standard output is JSON, so the complaint about
    // an unknown command has to go to standard error.
    Result unknown = run(dir, {"teleport"});
    EXPECT_EQ(unknown.code, 2);
}

// Secure mode: `serve --secure` shows its identity; `pair`, `ctl --state`
// and `pairings` work with the state directory of the controlling side.
class CliSecure : public ::testing::Test {
protected:
    static bool isFingerprint(const std::string& text) {
        return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    }

    static mode_t modeOf(const std::string& path) {
        struct stat info {};
        // A missing file gives 0, which never equals an expected mode. The mask keeps the set-id
        // and sticky bits, so an extra one of those fails the comparison too.
        return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    std::unique_ptr<Served> serveSecure(const std::string& state, std::vector<std::string> extra = {}) {
        // Advertising is left on here, unlike in CliServe::serve, because one test finds the
        // device by discovery; the others turn it off themselves. The state directory is the
        // caller's choice, so that a second process can use the same identity.
        std::vector<std::string> args = {"--secure", "--state", state};
        args.insert(args.end(), extra.begin(), extra.end());
        auto served = std::make_unique<Served>(dir, uniqueName("secure"), args);
        EXPECT_TRUE(served->ready()) << served->tool().errors();
        return served;
    }

    TempDir dir;
};

TEST_F(CliSecure, ServeShowsItsFingerprintAndPairingCodeAndKeepsItsFilesPrivate) {
    // Outlives the block below, at whose end the first device is stopped. The second one starts on
    // the same directory and must show this same fingerprint.
    std::string fingerprint;
    {
        auto served = serveSecure(dir / "device", {"--no-advertise", "--no-browse", "--pairing-code", "111-222-333"});
        ASSERT_TRUE(served->ready());
        const json& ready = served->readyLine();
        fingerprint = ready.value("fingerprint", "");
        EXPECT_TRUE(isFingerprint(fingerprint)) << ready.dump();
        EXPECT_EQ(ready.value("pairing_code", ""), "111-222-333");
        EXPECT_EQ(modeOf(dir / "device"), 0700u);
        // The '/' of TempDir binds before the '+', so the file name is added to the finished
        // folder path.
        for (const char* file : {"identity.key", "identity.crt"}) EXPECT_EQ(modeOf(dir / "device/" + file), 0600u) << file;
    }
    // The identity is kept; a made code is nine digits; the human text shows both.
    auto served = std::make_unique<Tool>(std::vector<std::string>{"serve", "--secure", "--state", dir / "device",
                                                                  "--port", "0", "--interface", "lo", "--no-advertise",
                                                                  "--no-browse", "--rtsp-port", "0"},
                                         dir / "human.err");
    std::string text;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // Reads only as far as the line with the pairing code, so the fingerprint has to be printed no
    // later than that line. The loop also ends when the tool exits or the time is up, and the
    // checks below then fail with the text so far.
    while (text.find("pairing code") == std::string::npos) {
        auto line = served->nextLine(deadline);
        if (!line) break;
        text += *line + "\n";
    }
    EXPECT_NE(text.find("fingerprint " + fingerprint), std::string::npos) << text << served->errors();
    auto code = text.find("pairing code: ");
    ASSERT_NE(code, std::string::npos) << text;
    // "pairing code: " has 14 characters. The code after it has 11, nine digits with dashes at
    // positions 3 and 7 as in 111-222-333. substr returns less when the text is short, which the
    // size check catches.
    const std::string digits = text.substr(code + 14, 11);
    EXPECT_EQ(digits.size(), 11u);
    for (size_t i = 0; i < digits.size(); ++i) EXPECT_TRUE(i == 3 || i == 7 ? digits[i] == '-' : isdigit(digits[i])) << digits;
}

TEST_F(CliSecure, UsageErrors) {
    // Each command lacks one thing it needs or has one that does not fit: secure mode without a
    // state directory, a pairing code without secure mode, an address with the wrong scheme. Code
    // 2 shows that the command line was refused, since a failed connection would give 1.
    const std::vector<std::vector<std::string>> cases = {
        {"serve", "--secure"},
        {"serve", "--state", dir / "s"},
        {"serve", "--pairing-code", "1"},
        {"pair", "127.0.0.1:1", "--code", "1"},
        {"pair", "127.0.0.1:1", "--state", dir / "s"},
        {"pair", "--code", "1", "--state", dir / "s"},
        {"pair", "http://127.0.0.1:1", "--code", "1", "--state", dir / "s"},
        {"pairings"},
    };
    for (const auto& args : cases) {
        Result result = run(dir, args);
        EXPECT_EQ(result.code, 2) << args[0] << " " << args[1] << ": " << result.errors;
    }
}

TEST_F(CliSecure, PairingsAreListedAndRevoked) {
    // Made up, but 64 characters from the lowercase hex digits; the store leaves out entries whose
    // fingerprint has another form.
    const std::string first(64, 'a'), second(64, 'b');
    ::mkdir((dir / "state").c_str(), 0700);
    // Only this file is put into the directory and no identity, so listing and revoking have to
    // work without one.
    writeFile(dir / "state/pairings.json",
              R"({"pairings":[{"fingerprint":")" + first + R"(","address":"127.0.0.1:9898","paired_at":4102444800},)"
              R"({"fingerprint":")" + second + R"(","address":"10.0.0.7","paired_at":5}]})");
    ::chmod((dir / "state/pairings.json").c_str(), 0600);

    Result listed = run(dir, {"--json", "pairings", "--state", dir / "state"});
    ASSERT_EQ(listed.code, 0) << listed.errors;
    ASSERT_EQ(listed.lines.size(), 2u);
    EXPECT_EQ(listed.lines[0].value("fingerprint", ""), first);
    EXPECT_EQ(listed.lines[0].value("address", ""), "127.0.0.1:9898");
    // The type of the default decides the type that value() returns. 4102444800 does not fit in 32
    // bits, so a plain 0 would cut it down.
    EXPECT_EQ(listed.lines[0].value("paired_at", int64_t{0}), 4102444800);
    EXPECT_EQ(listed.lines[1].value("fingerprint", ""), second);

    Tool human({"pairings", "--state", dir / "state"}, dir / "human.err");
    std::string text;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (auto line = human.nextLine(deadline)) text += *line + "\n";
    // 4102444800 seconds after the start of 1970 is exactly the first second of the year 2100 in
    // UTC, so the expected text does not depend on the time zone of the machine.
    EXPECT_NE(text.find(first + "  127.0.0.1:9898  paired 2100-01-01 00:00:00 UTC"), std::string::npos) << text;

    Result revoked = run(dir, {"--json", "pairings", "--state", dir / "state", "--revoke", first});
    EXPECT_EQ(revoked.code, 0) << revoked.errors;
    // Revoking twice is an error and not a quiet success: the second run finds no such entry and
    // says so.
    Result again = run(dir, {"--json", "pairings", "--state", dir / "state", "--revoke", first});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.errors.find("not paired"), std::string::npos) << again.errors;
    listed = run(dir, {"--json", "pairings", "--state", dir / "state"});
    ASSERT_EQ(listed.lines.size(), 1u);
    EXPECT_EQ(listed.lines[0].value("fingerprint", ""), second);
    // The revocation replaced the file with a new one, so its mode is checked again.
    EXPECT_EQ(modeOf(dir / "state/pairings.json"), 0600u);
}

TEST_F(CliSecure, DevicesListsASecureDeviceWithItsFingerprint) {
    // Only browsing is turned off; the device must advertise itself to be found by name.
    auto served = serveSecure(dir / "device", {"--no-browse"});
    ASSERT_TRUE(served->ready());
    Result found = run(dir, {"--json", "devices", "--interface", "lo", "--find", served->name(), "--timeout", "15"});
    ASSERT_EQ(found.code, 0) << found.errors;
    ASSERT_GE(found.lines.size(), 1u);
    EXPECT_EQ(found.lines[0].value("secure", false), true) << found.lines[0].dump();
    // What discovery reports must be the fingerprint the device printed itself at its start.
    EXPECT_EQ(found.lines[0].value("fingerprint", ""), served->readyLine().value("fingerprint", "x"));
}

TEST_F(CliSecure, PairThenControlAndOnlyThePairedControllerIsServed) {
    auto served = serveSecure(dir / "device", {"--no-advertise", "--no-browse", "--pairing-code", "246-801-357"});
    ASSERT_TRUE(served->ready());
    const std::string address = served->address();
    const std::string state = dir / "controller";

    // Wrong in the last digit only. The attempt must fail and, as the next command shows, leave
    // nothing behind that lets this controller in.
    Result wrong = run(dir, {"--json", "pair", address, "--code", "246-801-358", "--state", state});
    EXPECT_EQ(wrong.code, 1) << wrong.errors;
    Result refused = run(dir, {"--json", "ctl", "--state", state, address, "ring", "on"});
    EXPECT_EQ(refused.code, 1) << "not paired yet";

    // The same digits as the device was given, but with spaces in place of the dashes, which must
    // make no difference.
    Result paired = run(dir, {"--json", "pair", address, "--code", "246 801 357", "--state", state});
    ASSERT_EQ(paired.code, 0) << paired.errors;
    ASSERT_EQ(paired.lines.size(), 1u);
    EXPECT_EQ(paired.lines[0].value("fingerprint", ""), served->readyLine().value("fingerprint", "x"));
    const std::string controller = paired.lines[0].value("controller_fingerprint", "");
    EXPECT_TRUE(isFingerprint(controller)) << paired.lines[0].dump();

    Result rung = run(dir, {"--json", "ctl", "--state", state, address, "ring", "on"});
    EXPECT_EQ(rung.code, 0) << rung.errors;
    // Consumes the one permitted "ring" report. That matters further down, where a "ring" report
    // would mean that a refused command got through.
    auto request = served->tool().waitForRequest("ring", std::chrono::seconds(10));
    ASSERT_TRUE(request) << "the device saw no ring request";
    EXPECT_EQ(request->value("ring", false), true);
    Result got = run(dir, {"--json", "ctl", "--state", state, address, "get", "device"});
    EXPECT_EQ(got.code, 0) << got.errors;

    // The controller trusts the device; a plain controller and another identity are refused.
    Result listed = run(dir, {"--json", "pairings", "--state", state});
    ASSERT_EQ(listed.lines.size(), 1u);
    EXPECT_EQ(listed.lines[0].value("fingerprint", ""), served->readyLine().value("fingerprint", "x"));
    // Two kinds of refused controller: this one shows no state directory at all, the next uses a
    // directory that never took part in pairing.
    EXPECT_EQ(run(dir, {"--json", "ctl", address, "ring", "off"}).code, 1);
    EXPECT_EQ(run(dir, {"--json", "ctl", "--state", dir / "stranger", address, "ring", "off"}).code, 1);
    // Absence can only be checked by waiting a while; half a second is the price of this check on
    // every good run.
    EXPECT_FALSE(served->tool().waitForRequest("ring", std::chrono::milliseconds(500)))
        << "a refused controller reached the device";
    for (const char* file : {"identity.key", "identity.crt", "pairings.json"}) {
        EXPECT_EQ(modeOf(state + "/" + file), 0600u) << file;
    }

    // Once the controller forgets the device, it refuses to talk to it.
    ASSERT_EQ(run(dir, {"--json", "pairings", "--state", state, "--revoke", listed.lines[0].value("fingerprint", "")}).code, 0);
    EXPECT_EQ(run(dir, {"--json", "ctl", "--state", state, address, "ring", "on"}).code, 1);
}

// The owner revokes a controller with the tool while the device serves: the
// running device refuses that controller from its next request on.
TEST_F(CliSecure, RevocationOnARunningDeviceRefusesTheNextRequest) {
    auto served = serveSecure(dir / "device", {"--no-advertise", "--no-browse", "--pairing-code", "135-792-468"});
    ASSERT_TRUE(served->ready());
    const std::string address = served->address();
    const std::string state = dir / "controller";
    Result paired = run(dir, {"--json", "pair", address, "--code", "135-792-468", "--state", state});
    ASSERT_EQ(paired.code, 0) << paired.errors;
    // The device knows the controller by this fingerprint, so it is the one to revoke in the
    // device's directory.
    const std::string controller = paired.lines.at(0).value("controller_fingerprint", "");
    ASSERT_EQ(run(dir, {"--json", "ctl", "--state", state, address, "ring", "on"}).code, 0);
    // Takes the first "ring" out of the output, so that the last check of this test can only find
    // a later one.
    ASSERT_TRUE(served->tool().waitForRequest("ring", std::chrono::seconds(10)));

    // A separate process edits the device's list while the device runs. The device must notice the
    // changed file by itself, as nothing tells it or restarts it.
    Result revoked = run(dir, {"--json", "pairings", "--state", dir / "device", "--revoke", controller});
    ASSERT_EQ(revoked.code, 0) << revoked.errors;
    // The controller's list still holds the device, so this failure shows the device's refusal and
    // not the controller's.
    EXPECT_EQ(run(dir, {"--json", "ctl", "--state", state, address, "ring", "off"}).code, 1);
    EXPECT_FALSE(served->tool().waitForRequest("ring", std::chrono::milliseconds(500)))
        << "the revoked controller still reached the device";
}

TEST_F(CliSecure, OnlyAPairedPlayerReceivesTheSecureStream) {
    auto served = serveSecure(dir / "device",
                              {"--no-advertise", "--no-browse", "--pairing-code", "135-792-468", "--test-pattern"});
    ASSERT_TRUE(served->ready());
    const std::string address = served->address();
    const std::string state = dir / "controller";
    // The code is typed without any separators this time and must still match.
    ASSERT_EQ(run(dir, {"--json", "pair", address, "--code", "135792468", "--state", state}).code, 0);
    Result started = run(dir, {"--json", "ctl", "--state", state, address, "rtsp-server", "start"});
    ASSERT_EQ(started.code, 0) << started.errors;
    Result streams = run(dir, {"--json", "ctl", "--state", state, address, "get", "streams"});
    ASSERT_EQ(streams.code, 0) << streams.errors;
    const json& list = streams.lines.at(0)["streams"];
    ASSERT_EQ(list.size(), 1u) << streams.lines[0].dump();
    const std::string url = onLoopback(list[0].value("url", ""));
    // A device in secure mode has to publish under the encrypted scheme; onLoopback keeps the
    // scheme and replaces only the host.
    EXPECT_EQ(url.rfind("rtsps://", 0), 0u) << url;

    // Play needs the paired state directory as ctl does, since the stream checks who connects too.
    Result played = run(dir, {"--json", "play", "--state", state, url, "--frames", "10", "--seconds", "20"});
    ASSERT_EQ(played.code, 0) << played.errors;
    EXPECT_GE(played.lines.back().value("video_frames", 0), 10) << played.lines.back().dump();
    // Without the paired identity no frame arrives.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "play", url, "--seconds", "3"},
          std::vector<std::string>{"--json", "play", "--state", dir / "stranger", url, "--seconds", "3"}}) {
        Result refused = run(dir, args);
        EXPECT_EQ(refused.code, 1) << args[2];
        // Lines without a frame count are read as 0, so this fails only when some line reports
        // that frames did arrive.
        for (const json& line : refused.lines) EXPECT_EQ(line.value("video_frames", 0), 0) << line.dump();
    }
}

}  // namespace
