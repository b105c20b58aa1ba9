// A second engine for the JVM tests, in a process of its own: it advertises on
// `lo` under a given name, answers control requests with fixed values (and
// reports each one on stdout), and sends control requests on command.
//
//   oblinor_java_peer NAME CONTROL_PORT DIRECTORY [STATE_DIRECTORY PAIRING_CODE]
//
// With a state directory the engine runs in secure mode with that pairing
// code and first prints "identity FINGERPRINT".
// Prints "ready" once its control server answers (in secure mode: accepts
// connections, since it trusts nobody yet, itself included). Then reads one
// command per line from stdin and prints one "result ..." line per command:
//   call OPERATION ADDRESS [ARGUMENTS...]   one Controller operation
//   pairings                                "result pairings CODE FINGERPRINT..." (the trusted peers)
//   revoke FINGERPRINT                      "result revoke CODE"
//   quit                                    release the engine and exit
// Every ControllerObserver call prints "event NAME VALUES..." (fields joined
// by '|'). End of input also quits. Bounded by the test's own time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Oblinor/Oblinor.h"

using namespace Oblinor;

namespace {

// Runs one engine and drives it from two sides: the engine calls PeerObserver when a control
// request comes in, while main reads commands from stdin and passes operations to runCall. Both
// sides report through emit, which shares this mutex, so event and result lines can mix in order
// but not within a line. main prepares the files and registers the observer before it initializes
// the engine, then probes its own port before it announces itself. On quit or end of input it
// drops the controller, releases the engine and prints "bye".
std::mutex outputMutex;

// std::endl flushes each line, since the reader at the other end of a pipe waits for it. The lock
// covers the text and the line end together.
void emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line << std::endl;
}

// Puts '|' before each field but the first, so an empty field keeps its place: {"a", "", "7"}
// gives "a||7".
std::string join(std::initializer_list<std::string> fields) {
    std::string out;
    bool first = true;
    for (const std::string& field : fields) {
        if (!first) out += '|';
        out += field;
        first = false;
    }
    return out;
}

// The overloads cover int and bool exactly. An argument of a type such as long converts to both
// equally well and does not compile without a cast.
std::string str(int value) { return std::to_string(value); }
std::string str(bool value) { return value ? "1" : "0"; }

// Ten fields in a fixed order. Whoever parses the output relies on the positions, so a new field
// belongs at the end. Used for the configuration received in an event and for the one fetched by
// runCall.
std::string describe(const CameraConfiguration& c) {
    return join({str(c.width), str(c.height), str(c.frame_rate), str(c.preset_position), str(c.white_balance),
                 str(c.sharpness), str(c.brightness), str(c.hue), str(c.saturation), c.codec_type});
}

// Thirteen fields: the url, the two enable flags, five audio values and five video values. The
// audio and video values are printed even when their flag is 0, so the positions do not shift.
std::string describe(const RtspServerUrlInfo& u) {
    return join({u.url, str(u.audioEnable), str(u.videoEnable), str(u.audioConfig.bigEndian),
                 str(u.audioConfig.sampleRate), str(u.audioConfig.channel), str(u.audioConfig.depth),
                 u.audioConfig.codec, str(u.videoConfig.width), str(u.videoConfig.height),
                 str(u.videoConfig.frameRate), str(u.videoConfig.kBitrate), u.videoConfig.codec});
}

// Answers with fixed values; the speaker configuration is left at its defaults.
class PeerObserver final : public ControllerObserver {
public:
    explicit PeerObserver(std::string dir) : directory(std::move(dir)) {}

    // The request's address is not reported here, nor in the other getters that fill a
    // configuration; their event line is the bare name.
    int onGetDeviceConfiguration(const std::string&, DeviceConfiguration& c) override {
        c.type = "peer-type";
        c.version = "9.8.7";
        c.mac = "02:00:00:00:00:01";
        // Holds a two-byte and a four-byte UTF-8 character. The second lies outside the Basic
        // Multilingual Plane and takes two chars in a Java string, so this value exercises text
        // conversion on the JVM side.
        c.serial_number = "SN-\xC3\xA9-\xF0\x9F\x98\x80";
        emit("event onGetDeviceConfiguration");
        return 0;
    }
    // Hands out the file that main wrote before the engine started, whatever key and value were
    // asked for; these only show up in the event. The file type is left as it came in.
    int onGetDeviceFile(const std::string& a, const std::string& k, const std::string& v, std::string& path,
                        FILE_TYPE&) override {
        emit("event onGetDeviceFile " + join({a, k, v}));
        path = directory + "/served.bin";
        return 0;
    }
    // Names the folder for the incoming file, which main created before the engine started.
    int onReceiveDeviceFile(const std::string& a, const std::string& k, const std::string& v,
                            const std::string& name, const int& size, std::string& dir) override {
        emit("event onReceiveDeviceFile " + join({a, k, v, name, str(size)}));
        dir = directory + "/received";
        return 0;
    }
    int onReceiveDeviceFileStatus(const std::string& name, int status) override {
        emit("event onReceiveDeviceFileStatus " + join({name, str(status)}));
        return 0;
    }
    int onSetRing(const std::string& a, const bool& ring) override {
        emit("event onSetRing " + join({a, str(ring)}));
        return 0;
    }
    int onSetKey(const std::string& a, const int& key) override {
        emit("event onSetKey " + join({a, str(key)}));
        return 0;
    }
    int onRealTimeLog(const std::string& a, const std::string& text) override {
        emit("event onRealTimeLog " + join({a, text}));
        return 0;
    }
    // The reply is derived from the data, so the sender can check both directions: "hi" is
    // answered with "echo:hi".
    int onCustomerString(const std::string& a, const std::string& data, std::string& reply) override {
        emit("event onCustomerString " + join({a, data}));
        reply = "echo:" + data;
        return 0;
    }
    int onSetDeviceUpgrade(const std::string& a, const bool& upgrade) override {
        emit("event onSetDeviceUpgrade " + join({a, str(upgrade)}));
        return 0;
    }
    int onReceiveDeviceUpgradeProgress(const std::string& a, const int& progress) override {
        emit("event onReceiveDeviceUpgradeProgress " + join({a, str(progress)}));
        return 0;
    }
    int onGetCameraConfiguration(const std::string&, CameraConfiguration& c) override {
        c = CameraConfiguration{640, 480, 15, 3, 4, 5, 6, 7, 8, "MJPEG"};
        emit("event onGetCameraConfiguration");
        return 0;
    }
    int onSetCameraConfiguration(const std::string& a, const CameraConfiguration& c) override {
        emit("event onSetCameraConfiguration " + join({a, describe(c)}));
        return 0;
    }
    int onGetMicrophoneConfiguration(const std::string&, MicrophoneConfiguration& c) override {
        c.mute = false;
        c.volume = 42;
        emit("event onGetMicrophoneConfiguration");
        return 0;
    }
    int onSetMicrophoneConfiguration(const std::string& a, const MicrophoneConfiguration& c) override {
        emit("event onSetMicrophoneConfiguration " + join({a, str(c.mute), str(c.volume)}));
        return 0;
    }
    int onGetSpeakerConfiguration(const std::string&, SpeakerConfiguration&) override {
        emit("event onGetSpeakerConfiguration");
        return 0;
    }
    int onSetSpeakerConfiguration(const std::string& a, const SpeakerConfiguration& c) override {
        emit("event onSetSpeakerConfiguration " + join({a, str(c.mute), str(c.volume), str(c.sound_mode)}));
        return 0;
    }
    int onNoticeChannelJoin(const std::string& a, const CHANNEL_TYPE& c) override {
        // The channel is printed as its number, the same form that the join and leave commands
        // read.
        emit("event onNoticeChannelJoin " + join({a, str(static_cast<int>(c))}));
        return 0;
    }
    int onNoticeChannelLeave(const std::string& a, const CHANNEL_TYPE& c) override {
        emit("event onNoticeChannelLeave " + join({a, str(static_cast<int>(c))}));
        return 0;
    }
    int onSetRtspServerStart(const std::string& a) override {
        emit("event onSetRtspServerStart " + a);
        return 0;
    }
    int onSetRtspServerStop(const std::string& a) override {
        emit("event onSetRtspServerStop " + a);
        return 0;
    }
    int onReceiveRtspServerStatus(const std::string& a, const int& s) override {
        emit("event onReceiveRtspServerStatus " + join({a, str(s)}));
        return 0;
    }
    int onSetRtspClientStart(const std::string& a, const std::string& url) override {
        emit("event onSetRtspClientStart " + join({a, url}));
        return 0;
    }
    int onSetRtspClientStop(const std::string& a) override {
        emit("event onSetRtspClientStop " + a);
        return 0;
    }
    int onReceiveRtspClientStatus(const std::string& a, const int& s) override {
        emit("event onReceiveRtspClientStatus " + join({a, str(s)}));
        return 0;
    }
    // Returns one entry with audio only and one with video only. The other half of each entry
    // keeps its defaults, so a mix-up of the two halves or of the order shows.
    int onGetRtspServerUrl(const std::string&, std::vector<RtspServerUrlInfo>& urls) override {
        RtspServerUrlInfo first;
        first.url = "rtsp://127.0.0.1:8554/one";
        first.audioEnable = true;
        first.audioConfig = AudioStreamConfiguration{false, 16000, 1, 24, "L24"};
        RtspServerUrlInfo second;
        second.url = "rtsp://127.0.0.1:8554/two";
        second.videoEnable = true;
        second.videoConfig = VideoStreamConfiguration{1280, 720, 25, 2500, "H265"};
        urls.push_back(first);
        urls.push_back(second);
        emit("event onGetRtspServerUrl");
        return 0;
    }

private:
    // The DIRECTORY argument: holds served.bin, the received folder and the engine's log.
    std::string directory;
};

// One Controller operation from a command line; prints "result OP CODE [VALUE]".
void runCall(Controller& c, std::istringstream& in) {
    std::string op, address;
    in >> op >> address;
    std::string rest;
    // Takes everything after the address as one text, with leading blanks dropped and inner spaces
    // kept, so customer, realTimeLog and clientStart can pass on text such as "hello big world"
    // whole.
    std::getline(in >> std::ws, rest);
    // A second view of the same text for operations that take separate words or numbers.
    std::istringstream args(rest);
    // Each known operation overwrites this with the Controller's return code.
    int code = -1;
    std::string value;
    if (op == "deviceConfiguration") {
        DeviceConfiguration d;
        code = c.getDeviceConfiguration(address, d);
        value = join({d.type, d.version, d.mac, d.serial_number});
    } else if (op == "getFile") {
        std::string key, val, dir, name;
        // Splits at blanks: "k v /tmp/out" gives key k, value v and folder /tmp/out, so none of
        // them can contain a space. The name is filled in by the call and becomes the printed
        // value.
        args >> key >> val >> dir;
        code = c.getDeviceFile(address, key, val, dir, name);
        value = name;
    } else if (op == "sendFile") {
        std::string key, val, path;
        args >> key >> val >> path;
        code = c.sendDeviceFile(address, key, val, path, static_cast<FILE_TYPE>(0));
    } else if (op == "ring") {
        // A missing or unreadable number leaves 0, which means false here; any other number means
        // true.
        int b = 0;
        args >> b;
        code = c.setRing(address, b != 0);
    } else if (op == "key") {
        int k = 0;
        args >> k;
        code = c.setKey(address, k);
    } else if (op == "customer") {
        std::string reply;
        code = c.sendCustomerString(address, rest, reply);
        value = reply;
    } else if (op == "upgrade") {
        int b = 0;
        args >> b;
        code = c.setDeviceUpgrade(address, b != 0);
    } else if (op == "upgradeProgress") {
        int p = 0;
        args >> p;
        code = c.sendDeviceUpgradeProgress(address, p);
    } else if (op == "realTimeLog") {
        code = c.sendRealTimeLog(address, rest);
    } else if (op == "camera") {
        CameraConfiguration r;
        code = c.getCameraConfiguration(address, r);
        value = describe(r);
    } else if (op == "setCamera") {
        // Fixed values that differ from those PeerObserver answers with, so a set cannot be
        // mistaken for an echo of a get.
        code = c.setCameraConfiguration(address, CameraConfiguration{320, 240, 10, 1, 2, 3, 4, 5, 6, "H264"});
    } else if (op == "microphone") {
        MicrophoneConfiguration r;
        code = c.getMicrophoneConfiguration(address, r);
        value = join({str(r.mute), str(r.volume)});
    } else if (op == "setMicrophone") {
        code = c.setMicrophoneConfiguration(address, MicrophoneConfiguration{false, 9});
    } else if (op == "speaker") {
        SpeakerConfiguration r;
        code = c.getSpeakerConfiguration(address, r);
        value = join({str(r.mute), str(r.volume), str(r.sound_mode)});
    } else if (op == "setSpeaker") {
        // The values are fixed here too; the command line supplies only the address.
        code = c.setSpeakerConfiguration(address, SpeakerConfiguration{false, 3, 2});
    } else if (op == "join" || op == "leave") {
        int n = 0;
        args >> n;
        // Both operations take the channel as a number and cast it without a range check, so a
        // test can send whichever value it needs.
        code = op == "join" ? c.noticeChannelJoin(address, static_cast<CHANNEL_TYPE>(n))
                            : c.noticeChannelLeave(address, static_cast<CHANNEL_TYPE>(n));
    } else if (op == "serverStart") {
        code = c.setRtspServerStart(address);
    } else if (op == "serverStop") {
        code = c.setRtspServerStop(address);
    } else if (op == "serverStatus") {
        int n = 0;
        args >> n;
        code = c.sendRtspServerStatus(address, n);
    } else if (op == "clientStart") {
        code = c.setRtspClientStart(address, rest);
    } else if (op == "clientStop") {
        code = c.setRtspClientStop(address);
    } else if (op == "clientStatus") {
        int n = 0;
        args >> n;
        code = c.sendRtspClientStatus(address, n);
    } else if (op == "urls") {
        std::vector<RtspServerUrlInfo> urls;
        code = c.getRtspServerUrl(address, urls);
        // The count comes first, then one described entry per URL, separated by blanks. Two URLs
        // give "2 FIRST SECOND", and an empty list gives "0".
        value = str(static_cast<int>(urls.size()));
        for (const auto& u : urls) value += " " + describe(u);
    } else {
        // An unknown operation still gets its one result line, with the word "unknown" in place of
        // a code, so a reader waiting for an answer does not hang.
        emit("result " + op + " unknown");
        return;
    }
    // Without a value the line ends after the code, as in "result ring 0". Joined values contain
    // at least their separators, so they are printed even when the code reports a failure.
    emit("result " + op + " " + str(code) + (value.empty() ? "" : " " + value));
}

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(int port) {
    // Only connects and closes again; no request is sent, so this works before any peer is paired.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

int main(int argc, char** argv) {
    // The state directory and the pairing code come as a pair: three arguments mean plain mode,
    // five mean secure mode, and four are refused.
    if (argc != 4 && argc != 6) {
        std::cerr << "usage: oblinor_java_peer NAME CONTROL_PORT DIRECTORY [STATE_DIRECTORY PAIRING_CODE]\n";
        return 2;
    }
    const std::string name = argv[1];
    const int port = std::stoi(argv[2]);
    const std::string directory = argv[3];
    // Also creates DIRECTORY itself when it is missing, so it has to come before served.bin is
    // opened.
    std::filesystem::create_directories(directory + "/received");
    {
        // Writes 100000 bytes in a pattern the receiver can recompute: byte i is i * 7 modulo 256,
        // so byte 37 is 259 - 256 = 3. The enclosing block closes the file, and so flushes it,
        // before the engine can serve it.
        std::ofstream served(directory + "/served.bin", std::ios::binary);
        for (int i = 0; i < 100000; ++i) served.put(static_cast<char>(i * 7));
    }

    Engine* engine = Engine::instance();
    PeerObserver observer(directory);
    // Registered before initialize, so that the first request already finds an observer.
    engine->addControllerObserver(&observer);
    EngineConfiguration configuration;
    configuration.controlPort = port;
    configuration.networkInterfaceNames = {"lo"};
    // The peer does not need to find others: its commands carry the address to call.
    configuration.enableSearch = false;
    configuration.info.name = name;
    configuration.info.os = "peer-os";
    configuration.log.logPath = directory;
    configuration.log.logName = "peer.log";
    const bool secure = argc == 6;
    if (secure) {
        configuration.security.stateDirectory = argv[4];
        configuration.security.pairingCode = argv[5];
    }
    engine->initialize(configuration);
    if (secure) {
        std::string fingerprint, code;
        // A failure here is reported as the word "unavailable" with exit status 0, so the reader
        // has to look at the output and not at the status. The same holds when no controller can
        // be created.
        if (engine->getSecureIdentity(fingerprint, code) != 0) {
            emit("unavailable");
            return 0;
        }
        emit("identity " + fingerprint);
    }
    std::shared_ptr<Controller> controller = engine->createController();
    if (!controller) {
        emit("unavailable");
        return 0;
    }
    // Ready once the own control server answers (bounded: 10 s).
    const std::string self = "127.0.0.1:" + std::to_string(port);
    bool ready = false;
    // 200 attempts with 50 ms between them make the 10 s; time spent inside the attempts comes on
    // top.
    for (int attempt = 0; attempt < 200 && !ready; ++attempt) {
        // In plain mode the probe is a real request to this very process, so its own onSetKey runs
        // and an event line with key -7 can appear before "ready". Readers should skip lines until
        // they see it.
        ready = secure ? accepts(port) : controller->setKey(self, -7) == 0;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After "unavailable" at this point the command loop still runs, so the process stays until
    // quit or end of input.
    emit(ready ? "ready" : "unavailable");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        // quit gets no result line; the closing "bye" is its answer.
        if (command == "quit") break;
        // A blank line or an unknown command matches none of these tests and prints nothing.
        if (command == "call") runCall(*controller, in);
        if (command == "pairings") {
            std::vector<Pairing> pairings;
            // The return code comes first and the fingerprints follow, separated by blanks; with
            // no pairings the line ends after the code. This line is a new variable, apart from
            // the command line read by the loop.
            std::string line = "result pairings " + str(engine->getPairings(pairings));
            for (const Pairing& pairing : pairings) line += " " + pairing.fingerprint;
            emit(line);
        }
        if (command == "revoke") {
            std::string fingerprint;
            in >> fingerprint;
            // Without an argument the fingerprint is empty and is passed on as such; the engine's
            // code is printed either way.
            emit("result revoke " + str(engine->revokePairing(fingerprint)));
        }
    }
    // The controller is dropped before the engine that made it, and the engine is released while
    // the observer, a local of main, still exists.
    controller.reset();
    engine->release();
    // Printed after release has returned, so it tells the reader that the shutdown went through.
    emit("bye");
    return 0;
}
