// oblinor ctl ADDRESS COMMAND ...: one Controller operation against one device.
// The engine runs with neither control server nor discovery (on interface lo)
// only to hand out the Controller. The reason of a failure is the library's
// own error line ("ADDRESS setRing error code:400").
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "Commands.h"
#include "EngineSession.h"
#include "Output.h"
#include "Paths.h"
#include "Profile.h"
#include "Progress.h"
#include "Sha256.h"

namespace oblinor {

namespace {

using nlohmann::json;

// Passed to the parser as the epilog of --help. Nothing ties this text to the handlers table in
// runCtl, so a new or renamed command has to be entered in both.
const char* kCommands =
    "commands:\n"
    "  ring on|off                      ring the device or stop it\n"
    "  key N                            send key code N\n"
    "  upgrade start|stop               switch the upgrade on or off\n"
    "  upgrade-progress N               report upgrade progress N\n"
    "  channel join|leave TYPE          announce joining or leaving channel TYPE\n"
    "  rtsp-server start|stop|status N  start or stop the device's RTSP server, or report a status\n"
    "  rtsp-client start URL|stop|status N\n"
    "                                   make the device play URL, stop, or report a status\n"
    "  log-level N                      set the device's log level (2 error .. 5 debug, or a name)\n"
    "  log-sink HOST PORT               send the device's log lines to HOST:PORT over UDP (PORT 0: off)\n"
    "  say TEXT...                      send a customer string and print the device's reply\n"
    "  log TEXT...                      send one real-time log line (not confirmed by the device)\n"
    "  get device|camera|microphone|speaker|streams\n"
    "  set camera|microphone|speaker KEY=VALUE...|JSON\n"
    "                                   change settings (read, change, write back)\n"
    "  fetch KEY VALUE DIR              fetch the file the device names for KEY=VALUE into DIR\n"
    "  send KEY VALUE FILE              send FILE; the device decides where it goes\n"
    "\n"
    "ADDRESS is host:port as `oblinor devices` lists it (port 9898 when left out).\n"
    "With --state DIR the request goes over TLS, as the engine whose identity and trusted\n"
    "devices are kept in DIR (see oblinor pair); a device not paired with it is refused.\n";

// What a handler gets to work with. The session and controller are references to objects owned by
// runCtl, so a Context is good only until runCtl drops the controller.
struct Context {
    EngineSession& session;
    Oblinor::Controller& controller;
    std::string address;
    // For "ctl HOST:PORT channel join 2" this holds "join" and "2". No handler may index it before
    // checking its size.
    std::vector<std::string> args;  // after the command name
    // The value of --type, read by send alone.
    int fileType = 0;
};

using Handler = std::function<int(Context&)>;

// Returns the exit code so that a handler can write "return usage(...)". The helpers oneArg and
// numberArg drop it and return false instead, so their callers return 2 themselves.
int usage(const std::string& message) {
    output().failure(message + " (see oblinor ctl --help)");
    return 2;
}

// Prints the result of an operation that returns nothing but success.
int simple(Context& c, int result, const std::string& command, const std::string& text, json fields,
           const std::string& operation) {
    // The fields are taken by value and completed here, before the result is looked at, so success
    // and failure lines both carry the command and the address.
    fields["command"] = command;
    fields["address"] = c.address;
    // The operation itself has already run, while the caller's arguments were evaluated. Its error
    // line is therefore the one that the session's reason can draw on, with the text given here
    // naming the operation.
    if (result != 0) {
        output().failure(c.session.reason(operation + " failed"), fields);
        return 1;
    }
    fields["ok"] = true;
    output().emit(text + ": ok", fields);
    return 0;
}

// Prints the usage error itself, so a caller that gets false returns 2 without a second message.
// It has to run before args[0] is read; the || chains in key and upgradeProgress depend on that
// order.
bool oneArg(Context& c, const std::string& what) {
    if (c.args.size() != 1) {
        usage("expected " + what);
        return false;
    }
    return true;
}

// Like oneArg, reports the error before returning false. It applies no range of its own, so a
// command with limits has to check them separately, as logSink does.
bool numberArg(const std::string& text, int& value) {
    if (!parseInt(text, value)) {
        usage("not a number: " + text);
        return false;
    }
    return true;
}

int ring(Context& c) {
    bool on = false;
    // The size test comes first so that args[0] is not read when the list is empty. Because
    // parseBool reduces the word to a bool, the output says "on" or "off" whatever spelling it
    // accepted.
    if (c.args.size() != 1 || !parseBool(c.args[0], on)) return usage("expected ring on|off");
    return simple(c, c.controller.setRing(c.address, on), "ring", std::string("ring ") + (on ? "on" : "off"),
                  {{"ring", on}}, "ring");
}

int key(Context& c) {
    int value = 0;
    if (!oneArg(c, "key N") || !numberArg(c.args[0], value)) return 2;
    return simple(c, c.controller.setKey(c.address, value), "key", "key " + std::to_string(value), {{"key", value}},
                  "key");
}

int upgrade(Context& c) {
    if (c.args.size() != 1 || (c.args[0] != "start" && c.args[0] != "stop")) return usage("expected upgrade start|stop");
    // The check above has let through just "start" and "stop", so false here means stop and
    // nothing else.
    bool start = c.args[0] == "start";
    return simple(c, c.controller.setDeviceUpgrade(c.address, start), "upgrade", "upgrade " + c.args[0],
                  {{"upgrade", start}}, "upgrade " + c.args[0]);
}

int upgradeProgress(Context& c) {
    int value = 0;
    if (!oneArg(c, "upgrade-progress N") || !numberArg(c.args[0], value)) return 2;
    return simple(c, c.controller.sendDeviceUpgradeProgress(c.address, value), "upgrade-progress",
                  "upgrade progress " + std::to_string(value), {{"progress", value}}, "upgrade progress");
}

int channel(Context& c) {
    int type = 0;
    if (c.args.size() != 2 || (c.args[0] != "join" && c.args[0] != "leave")) return usage("expected channel join|leave TYPE");
    if (!numberArg(c.args[1], type)) return 2;
    // The cast does not check that the enum has a name for the number; the value typed goes to the
    // controller as it is.
    auto value = static_cast<Oblinor::CHANNEL_TYPE>(type);
    bool join = c.args[0] == "join";
    int result = join ? c.controller.noticeChannelJoin(c.address, value) : c.controller.noticeChannelLeave(c.address, value);
    return simple(c, result, "channel", "channel " + c.args[0] + " " + std::to_string(type),
                  {{"action", c.args[0]}, {"channel", type}}, "channel " + c.args[0]);
}

int rtspServer(Context& c) {
    // Without arguments the action is an empty string, which matches none of the branches and ends
    // at the usage error below.
    const std::string action = c.args.empty() ? "" : c.args[0];
    // The argument count is part of each condition, so "start" with an extra word is not run with
    // the word ignored but falls through to the usage error.
    if (action == "start" && c.args.size() == 1)
        return simple(c, c.controller.setRtspServerStart(c.address), "rtsp-server", "rtsp server start",
                      {{"action", "start"}}, "rtsp server start");
    if (action == "stop" && c.args.size() == 1)
        return simple(c, c.controller.setRtspServerStop(c.address), "rtsp-server", "rtsp server stop",
                      {{"action", "stop"}}, "rtsp server stop");
    int status = 0;
    if (action == "status" && c.args.size() == 2) {
        if (!numberArg(c.args[1], status)) return 2;
        return simple(c, c.controller.sendRtspServerStatus(c.address, status), "rtsp-server",
                      "rtsp server status " + std::to_string(status), {{"action", "status"}, {"status", status}},
                      "rtsp server status");
    }
    return usage("expected rtsp-server start|stop|status N");
}

int rtspClient(Context& c) {
    const std::string action = c.args.empty() ? "" : c.args[0];
    // Start needs a second argument here, unlike in rtspServer, because the device has to be told
    // what to play. The URL goes raw into the JSON fields but through printable into the text
    // line.
    if (action == "start" && c.args.size() == 2)
        return simple(c, c.controller.setRtspClientStart(c.address, c.args[1]), "rtsp-client",
                      "rtsp client start " + printable(c.args[1]), {{"action", "start"}, {"url", c.args[1]}},
                      "rtsp client start");
    if (action == "stop" && c.args.size() == 1)
        return simple(c, c.controller.setRtspClientStop(c.address), "rtsp-client", "rtsp client stop",
                      {{"action", "stop"}}, "rtsp client stop");
    int status = 0;
    if (action == "status" && c.args.size() == 2) {
        if (!numberArg(c.args[1], status)) return 2;
        return simple(c, c.controller.sendRtspClientStatus(c.address, status), "rtsp-client",
                      "rtsp client status " + std::to_string(status), {{"action", "status"}, {"status", status}},
                      "rtsp client status");
    }
    return usage("expected rtsp-client start URL|stop|status N");
}

int logLevel(Context& c) {
    if (!oneArg(c, "log-level N")) return 2;
    // Names are tried first and anything else must be a number: "debug" gives 5, "3" gives 3, and
    // an unknown word ends as "not a number". The names have to match the ones the help text
    // describes.
    static const std::map<std::string, int> names = {{"error", 2}, {"warning", 3}, {"info", 4}, {"debug", 5}};
    int level = 0;
    auto named = names.find(c.args[0]);
    if (named != names.end()) level = named->second;
    else if (!numberArg(c.args[0], level)) return 2;
    return simple(c, c.controller.setLogLevel(c.address, static_cast<Oblinor::LOG_LEVEL>(level)), "log-level",
                  "log level " + std::to_string(level), {{"level", level}}, "log level");
}

int logSink(Context& c) {
    int64_t port = 0;
    // The range 0 to 65535 is what makes the later cast to unsigned short lossless; 65536 would
    // otherwise wrap to 0, which the help text gives as the value for switching the sink off.
    if (c.args.size() != 2 || !parseInteger(c.args[1], 0, 65535, port)) return usage("expected log-sink HOST PORT (0-65535)");
    return simple(c, c.controller.setLogUdpSink(c.address, c.args[0], static_cast<unsigned short>(port)), "log-sink",
                  "log sink " + printable(c.args[0]) + ":" + std::to_string(port),
                  {{"host", c.args[0]}, {"port", port}}, "log sink");
}

// Puts words that the shell split back together with single spaces: "a", "b", "c" become "a b c".
// Runs of spaces survive only inside a quoted argument.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// Does not go through simple, because the device's reply has to be part of both the text and the
// JSON output. The text sent is in the fields from the start, so a failure shows it too.
int say(Context& c) {
    if (c.args.empty()) return usage("expected say TEXT");
    std::string text = joined(c.args), reply;
    json fields = {{"command", "say"}, {"address", c.address}, {"data", text}};
    if (c.controller.sendCustomerString(c.address, text, reply) != 0) {
        output().failure(c.session.reason("customer string failed"), fields);
        return 1;
    }
    fields["ok"] = true;
    fields["reply"] = reply;
    output().emit("reply " + inQuotes(reply), fields);
    return 0;
}

int realTimeLog(Context& c) {
    if (c.args.empty()) return usage("expected log TEXT");
    std::string text = joined(c.args);
    c.controller.sendRealTimeLog(c.address, text);
    // The line goes out on the controller's own queue and nothing reports its
    // fate; give the queue a moment to send it before the controller is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Here "ok" means no more than that the line was handed over; "confirmed" is false so that a
    // script reading the JSON does not take it for delivery.
    output().emit("log line queued " + inQuotes(text),
                  {{"command", "log"}, {"address", c.address}, {"log", text}, {"ok", true}, {"confirmed", false}});
    return 0;
}

// The parts that are read as one configuration record. Streams are a list and not a part, so get
// handles that word before it calls partFromName.
enum class Part { Device, Camera, Microphone, Speaker };

// Leaves part unset when the name is unknown, so a caller must not look at it after false.
bool partFromName(const std::string& name, Part& part) {
    if (name == "device") part = Part::Device;
    else if (name == "camera") part = Part::Camera;
    else if (name == "microphone") part = Part::Microphone;
    else if (name == "speaker") part = Part::Speaker;
    else return false;
    return true;
}

// Reads one part into its JSON form.
bool readPart(Context& c, Part part, json& object) {
    // Each case fetches into a record of its own type and converts it only after the controller
    // returned 0, so object stays untouched when the read fails.
    switch (part) {
        case Part::Device: {
            Oblinor::DeviceConfiguration record;
            if (c.controller.getDeviceConfiguration(c.address, record) != 0) return false;
            object = toJson(record);
            return true;
        }
        case Part::Camera: {
            Oblinor::CameraConfiguration record;
            if (c.controller.getCameraConfiguration(c.address, record) != 0) return false;
            object = toJson(record);
            return true;
        }
        case Part::Microphone: {
            Oblinor::MicrophoneConfiguration record;
            if (c.controller.getMicrophoneConfiguration(c.address, record) != 0) return false;
            object = toJson(record);
            return true;
        }
        case Part::Speaker: {
            Oblinor::SpeakerConfiguration record;
            if (c.controller.getSpeakerConfiguration(c.address, record) != 0) return false;
            object = toJson(record);
            return true;
        }
    }
    // Reached only by a value that is none of the enumerators, since each case above returns.
    return false;
}

int getStreams(Context& c) {
    std::vector<Oblinor::RtspServerUrlInfo> urls;
    json fields = {{"command", "get"}, {"what", "streams"}, {"address", c.address}};
    if (c.controller.getRtspServerUrl(c.address, urls) != 0) {
        // A device without streams answers 200 with no body, which the
        // controller reports as a failure with the status 200.
        std::string last = c.session.lastError();
        // The text is matched against the session's last error line. That works because runCtl
        // clears the error before the handler runs, so a line left from start-up cannot be taken
        // for this answer. Any other failure is reported as usual.
        if (last.find("getRtspServerUrl error code:200") == std::string::npos) {
            output().failure(c.session.reason("get streams failed"), fields);
            return 1;
        }
    }
    json list = json::array();
    for (const auto& info : urls) list.push_back(toJson(info));
    fields["ok"] = true;
    fields["streams"] = list;
    // Covers both an answer with an empty list and the status 200 case above; either way the
    // command succeeds, with an empty array in the JSON.
    if (urls.empty()) {
        output().emit("no streams", fields);
        return 0;
    }
    // JSON output is one object holding the whole list, while text output is one line per stream,
    // so the two part ways here.
    if (output().json()) {
        output().emit("", fields);
        return 0;
    }
    for (const auto& info : urls) {
        std::string text = printable(info.url);
        // Video and audio are appended independently, so a line may show both, one or just the
        // URL. A video part reads like "video H264 1920x1080 25 fps 2048 kbit/s".
        if (info.videoEnable)
            text += "  video " + printable(info.videoConfig.codec) + " " + std::to_string(info.videoConfig.width) + "x" +
                    std::to_string(info.videoConfig.height) + " " + std::to_string(info.videoConfig.frameRate) +
                    " fps " + std::to_string(info.videoConfig.kBitrate) + " kbit/s";
        if (info.audioEnable)
            text += "  audio " + printable(info.audioConfig.codec) + " " + std::to_string(info.audioConfig.sampleRate) +
                    " Hz " + std::to_string(info.audioConfig.channel) + " ch " +
                    std::to_string(info.audioConfig.depth) + " bit";
        output().text(text);
    }
    return 0;
}

int get(Context& c) {
    if (c.args.size() != 1) return usage("expected get device|camera|microphone|speaker|streams");
    if (c.args[0] == "streams") return getStreams(c);
    Part part;
    if (!partFromName(c.args[0], part)) return usage("cannot get " + c.args[0]);
    json fields = {{"command", "get"}, {"what", c.args[0]}, {"address", c.address}};
    json object;
    if (!readPart(c, part, object)) {
        output().failure(c.session.reason("get " + c.args[0] + " failed"), fields);
        return 1;
    }
    fields["ok"] = true;
    // The settings are stored under the part's own name, so "get camera" yields an object with
    // "what" set to "camera" and the values under "camera".
    fields[c.args[0]] = object;
    output().emit(c.args[0] + " " + describe(object), fields);
    return 0;
}

int set(Context& c) {
    Part part;
    // The order of the tests matters: the size guards args[0], and part has a value only once
    // partFromName has returned true. The device part can be read but not set.
    if (c.args.size() < 2 || !partFromName(c.args[0], part) || part == Part::Device)
        return usage("expected set camera|microphone|speaker KEY=VALUE...|JSON");
    const std::string what = c.args[0];
    json fields = {{"command", "set"}, {"what", what}, {"address", c.address}};
    json object;
    // The setters take a complete record, so the current one is read first and the changes are
    // laid over it; settings the user did not name go back with the values just read.
    if (!readPart(c, part, object)) {
        output().failure(c.session.reason("reading the current " + what + " settings failed"), fields);
        return 1;
    }
    std::string error;
    // Passes on the words after the part name: "set speaker a=1 b=2" gives "a=1" and "b=2". A
    // change that cannot be applied ends here, before anything is written to the device.
    if (!applySettings(object, std::vector<std::string>(c.args.begin() + 1, c.args.end()), error)) return usage(error);
    // Stays -1 unless the changed JSON converts back to a record and the setter is called, so a
    // skipped setter cannot look like success.
    int result = -1;
    switch (part) {
        case Part::Camera: {
            Oblinor::CameraConfiguration record;
            if (fromJson(object, record, error)) result = c.controller.setCameraConfiguration(c.address, record);
            break;
        }
        case Part::Microphone: {
            Oblinor::MicrophoneConfiguration record;
            if (fromJson(object, record, error)) result = c.controller.setMicrophoneConfiguration(c.address, record);
            break;
        }
        case Part::Speaker: {
            Oblinor::SpeakerConfiguration record;
            if (fromJson(object, record, error)) result = c.controller.setSpeakerConfiguration(c.address, record);
            break;
        }
        // Refused at the top of set; the case is listed so that the switch names every enumerator.
        case Part::Device:
            break;
    }
    // Tested before result, because a failed conversion also leaves result at -1. Bad values are
    // thus a usage error with code 2, and only a failed request gives code 1.
    if (!error.empty()) return usage(error);
    if (result != 0) {
        output().failure(c.session.reason("set " + what + " failed"), fields);
        return 1;
    }
    fields["ok"] = true;
    // This is the object that was sent, not one read back from the device afterwards.
    fields[what] = object;
    output().emit(what + " set: " + describe(object), fields);
    return 0;
}

// The current offset of this process's open file `path` (the controller's
// reading position while it uploads) on any descriptor but `ignoredFd`, or -1.
long long openFileOffset(const std::string& path, int ignoredFd) {
    // Linux lists each open descriptor of the process here as a link named by its number. The
    // listing's own descriptor appears too, but its link leads to a directory under /proc and so
    // does not match the file.
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return -1;
    long long offset = -1;
    while (dirent* entry = ::readdir(fds)) {
        // Skips "." and ".." as well as the caller's own descriptor. With ignoredFd at -1 no
        // descriptor is left out, as the names are never negative.
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ignoredFd) continue;
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        // readlink does not terminate what it writes; the buffer size passed above is one short to
        // leave room for this byte.
        target[n] = '\0';
        // The link holds an absolute path with symbolic links resolved, so path must be given in
        // that form too; send passes the result of realPath for this reason.
        if (path != target) continue;
        std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
        std::string key;
        long long value = 0;
        while (info >> key >> value)
            if (key == "pos:") {
                // If the file is open on several descriptors, the one read furthest counts:
                // offsets 0 and 65536 give 65536.
                offset = std::max(offset, value);
                break;
            }
    }
    ::closedir(fds);
    return offset;
}

// The path of the largest ".oblinor-*.part" file in `directory`, or empty.
std::string largestPartPath(const std::string& directory) {
    std::string largestPath;
    // Starts below zero so that a file just created, with size 0, is already found.
    long long largest = -1;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return largestPath;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // rfind with position 0 tests for the prefix only. ".oblinor-1f.part" passes;
        // ".oblinor-1f.part.bak" fails on the ending. The length test keeps the subtraction from
        // going below zero.
        if (name.rfind(".oblinor-", 0) != 0 || name.size() <= 5 || name.compare(name.size() - 5, 5, ".part") != 0)
            continue;
        const std::string path = directory + "/" + name;
        const long long size = fileSize(path);
        // Strictly greater, so of several files with the same size the first one listed is kept.
        if (size > largest) {
            largest = size;
            largestPath = path;
        }
    }
    ::closedir(listing);
    return largestPath;
}

// The size of the largest ".oblinor-*.part" file in `directory`, or -1.
long long largestPartFile(const std::string& directory) {
    const std::string path = largestPartPath(directory);
    return path.empty() ? -1 : fileSize(path);
}

int fetch(Context& c) {
    if (c.args.size() != 3) return usage("expected fetch KEY VALUE DIR");
    const std::string& queryKey = c.args[0];
    const std::string& queryValue = c.args[1];
    std::string directory = canonicalDirectory(c.args[2]);
    json fields = {{"command", "fetch"}, {"address", c.address}, {"key", queryKey}, {"value", queryValue}};
    if (directory.empty()) {
        output().failure(c.args[2] + " is not a directory", fields);
        return 1;
    }
    // The controller receives into a ".oblinor-<uuid>.part" file of its own in
    // DIR and renames it to the served name; a failed fetch leaves DIR/file.
    const std::string temporary = directory + "/file";
    // Noted before the transfer, since afterwards a file of the user's own with this name could
    // not be told from one that a failed fetch left behind.
    const bool temporaryExisted = fileSize(temporary) >= 0;
    std::string fileName;
    int result;
    // The digest follows the ".part" file while it is written, so it is ready
    // as soon as the transfer is.
    GrowingFileDigest digesting([&] { return largestPartPath(directory); });
    {
        // The inner scope ends the progress display before any result is printed. The total is
        // given as 0 because the size of the file is not known on this side before the transfer.
        Progress progress("fetch " + queryValue, [&] { return largestPartFile(directory); }, 0);
        result = c.controller.getDeviceFile(c.address, queryKey, queryValue, directory, fileName);
    }
    if (result != 0) {
        digesting.finish("");
        // Only a file that was not there before the fetch is removed.
        if (!temporaryExisted) ::unlink(temporary.c_str());
        output().failure(c.session.reason("fetch failed"), fields);
        return 1;
    }
    std::string path = directory + "/" + fileName;
    long long size = fileSize(path);
    // The finished file now has its served name, so the digest is told that path; the size above
    // is likewise taken from the finished file.
    std::string digest = digesting.finish(path);
    fields.update({{"ok", true}, {"name", fileName}, {"path", path}, {"size", size}, {"sha256", digest}});
    output().emit("fetched " + inQuotes(fileName) + " -> " + printable(path) + " " + std::to_string(size) +
                      " bytes sha256 " + digest,
                  fields);
    return 0;
}

int send(Context& c) {
    if (c.args.size() != 3) return usage("expected send KEY VALUE FILE");
    const std::string& queryKey = c.args[0];
    const std::string& queryValue = c.args[1];
    const std::string& file = c.args[2];
    json fields = {{"command", "send"}, {"address", c.address}, {"key", queryKey}, {"value", queryValue}, {"file", file}};
    long long size = fileSize(file);
    // The size checks here and below run before the device is contacted. A negative size stands
    // for a file that cannot be read.
    if (size < 0) {
        output().failure(file + " is not a readable file", fields);
        return 1;
    }
    if (size == 0) {
        output().failure("cannot send an empty file (devices refuse a zero length)", fields);
        return 1;
    }
    // The largest size let through is 2147483647 bytes; 2147483648, exactly 2 GiB, is refused.
    if (size > INT32_MAX) {
        output().failure("files of 2 GiB and more cannot be sent", fields);
        return 1;
    }
    // Used only to find the file among the open descriptors; the controller is given the path as
    // the user typed it.
    std::string resolved = realPath(file);
    // The file is hashed on a thread of its own while it is sent (both read
    // it through the page cache), so the digest adds no time of its own.
    // Its descriptor is left out of the progress, which follows the library's.
    const int digestFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string digest;
    // The thread writes digest through the reference, so digest must not be read before the join
    // below.
    std::thread digesting([&] { digest = sha256Descriptor(digestFd); });
    int result;
    {
        // The progress is the controller's read offset, capped at the size. While the controller
        // does not have the file open, the offset is -1 and is passed on as that. If digestFd were
        // not left out, a hash running ahead of the upload would be shown as data sent.
        Progress progress("send " + file, [&] { return std::min(openFileOffset(resolved, digestFd), size); }, size);
        result = c.controller.sendDeviceFile(c.address, queryKey, queryValue, file,
                                             static_cast<Oblinor::FILE_TYPE>(c.fileType));
    }
    // Needed before both returns below, since destroying a thread that is still joinable ends the
    // program. It also has to come before the close, because the thread reads from that
    // descriptor.
    digesting.join();
    if (digestFd >= 0) ::close(digestFd);
    if (result != 0) {
        output().failure(c.session.reason("send failed"), fields);
        return 1;
    }
    fields.update({{"ok", true}, {"size", size}, {"sha256", digest}});
    output().emit("sent " + printable(file) + " " + std::to_string(size) + " bytes sha256 " + digest, fields);
    return 0;
}

}  // namespace

// Checks everything that can be checked from the command line before it starts the engine, so a
// mistyped command or address returns 2 without any network activity. Argument counts and values
// of each command are checked later, by its handler.
int runCtl(const Arguments& arguments) {
    ArgParser parser("oblinor ctl [--state DIR] ADDRESS COMMAND [ARGS...]",
                     "Sends one control request to the device at ADDRESS.");
    parser.option("type", "N", "file type sent with `send` (default 0)")
        .option("state", "DIR", "secure mode: this engine's identity and paired devices (see oblinor pair)")
        .epilog(kCommands);
    addCommonOptions(parser);
    int code = parseCommandLine(parser, arguments);
    if (code >= 0) return code;
    const auto& positional = parser.positional();
    // From here on positional[0] and positional[1] can be read; the command's own arguments may
    // still be absent.
    if (positional.size() < 2) return usage("expected ADDRESS COMMAND");

    // Handlers share one signature and return the process exit code, so a new command needs a
    // function and an entry here, plus its line in kCommands.
    static const std::map<std::string, Handler> handlers = {
        {"ring", ring},           {"key", key},
        {"upgrade", upgrade},     {"upgrade-progress", upgradeProgress},
        {"channel", channel},     {"rtsp-server", rtspServer},
        {"rtsp-client", rtspClient}, {"log-level", logLevel},
        {"log-sink", logSink},    {"say", say},
        {"log", realTimeLog},     {"get", get},
        {"set", set},             {"fetch", fetch},
        {"send", send}};
    auto handler = handlers.find(positional[1]);
    if (handler == handlers.end()) return usage("unknown command " + positional[1]);
    std::string address;
    // Handlers use the address written here and not the word typed, which may lack the port.
    if (!parseDeviceAddress(positional[0], address)) return usage("ADDRESS must be host:port, got " + positional[0]);
    int fileType = 0;
    if (parser.has("type") && !parseInt(parser.value("type"), fileType)) return usage("--type takes a number");

    // Declared before the controller, so that on an early return the controller is destroyed
    // first.
    EngineSession session;
    auto controller = startController(session, parser.value("state"));
    if (!controller) return 1;
    // Drops error lines left from starting up, so that a reason reported by the handler belongs to
    // its own request. getStreams relies on this as well.
    session.clearError();
    // The first two words are the address and the command; the size check above guarantees that
    // skipping them stays inside the list.
    Context context{session, *controller, address, std::vector<std::string>(positional.begin() + 2, positional.end()),
                    fileType};
    int result = handler->second(context);
    // The controller is let go while the session is still running, and only then is the session
    // stopped. The reference in context is dead from here on, so nothing may use it after this
    // line.
    controller.reset();
    session.stop();
    return result;
}

}  // namespace oblinor
