// The control server's request handling without sockets: method and path
// (usually a known route), query string, content type, Content-Length and
// Content-Disposition headers and a body, against an observer whose answers
// and out values come from the input too.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzInput.h"
#include "QuietLogger.h"
#include "Oblinor/Controller.h"
#include "control/ControlService.h"
#include "control/Parameters.h"
#include "control/Routes.h"

using namespace Oblinor;
namespace fs = std::filesystem;

namespace {

// The static lambda runs on the first call only: it builds the tree, writes the served file and
// moves the process into `cwd`. Later calls return the same path, so the tree outlives a single
// input. The process id in the name keeps fuzzers running side by side out of each other's files.
const fs::path& scratch() {
    static const fs::path directory = [] {
        fs::path path = fs::temp_directory_path() / ("oblinor-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(path / "inbox");
        fs::create_directories(path / "cwd");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a request can ask for it.
        std::ofstream(path / "served.bin", std::ios::binary) << "served bytes";
        // An empty directory from the observer stores into the working
        // directory: make that one of ours too.
        fs::current_path(path / "cwd");
        return path;
    }();
    return directory;
}

// Each callback that draws from the input fills its out values first and its result last, so a
// failing answer can still come with filled values. The bytes a callback gets depend on which
// callbacks ran before it, so an input replays the same way only while the handler keeps its order
// of calls. Once the input is used up, texts are empty, numbers are zero and the answers are 0.
class FuzzObserver : public ControllerObserver {
public:
    explicit FuzzObserver(fuzzing::FuzzInput& input) : input(input) {}

    int onGetDeviceConfiguration(const std::string&, DeviceConfiguration& c) override {
        c.type = input.text(16);
        c.serial_number = input.text(16);
        return answer();
    }
    int onGetDeviceFile(const std::string&, const std::string&, const std::string&, std::string& filePath,
                        FILE_TYPE& fileType) override {
        // A byte of 6 gives 6 % 4 = 2, the directory. A used-up input reads as 0 and so names the
        // file that exists.
        switch (input.byte() % 4) {
            case 0: filePath = (scratch() / "served.bin").string(); break;
            case 1: filePath = (scratch() / "missing.bin").string(); break;
            case 2: filePath = scratch().string(); break;  // a directory
            default: break;                                 // empty
        }
        // The byte is cast as it is, from 0 to 255, so the handler is not limited to the named
        // enumerators here.
        fileType = static_cast<FILE_TYPE>(input.byte());
        return answer();
    }
    int onReceiveDeviceFile(const std::string&, const std::string&, const std::string&, const std::string&,
                            const int&, std::string& directory) override {
        directory = input.flag() ? (scratch() / "inbox").string() : std::string();  // empty: cwd
        return answer();
    }
    // Draws nothing from the input, so a status report does not shift the bytes that later
    // callbacks read.
    int onReceiveDeviceFileStatus(const std::string&, int) override { return 0; }
    int onSetRing(const std::string&, const bool&) override { return answer(); }
    int onSetKey(const std::string&, const int&) override { return answer(); }
    int onRealTimeLog(const std::string&, const std::string&) override { return answer(); }
    int onCustomerString(const std::string&, const std::string& data, std::string& reply) override {
        // Echo (possibly invalid UTF-8) or a text of the input's own.
        reply = input.flag() ? data : input.text(64);
        return answer();
    }
    int onSetDeviceUpgrade(const std::string&, const bool&) override { return answer(); }
    int onReceiveDeviceUpgradeProgress(const std::string&, const int&) override { return answer(); }
    int onGetCameraConfiguration(const std::string&, CameraConfiguration& c) override {
        c.codec_type = input.text(16);
        // All 32 bits are used, so the width can be negative: four bytes of 0xFF become -1.
        c.width = static_cast<int>(input.u32());
        return answer();
    }
    int onSetCameraConfiguration(const std::string&, const CameraConfiguration&) override { return answer(); }
    int onGetMicrophoneConfiguration(const std::string&, MicrophoneConfiguration& c) override {
        c.volume = static_cast<int>(input.u32());
        return answer();
    }
    int onSetMicrophoneConfiguration(const std::string&, const MicrophoneConfiguration&) override {
        return answer();
    }
    int onGetSpeakerConfiguration(const std::string&, SpeakerConfiguration& c) override {
        c.sound_mode = static_cast<int>(input.u32());
        return answer();
    }
    int onSetSpeakerConfiguration(const std::string&, const SpeakerConfiguration&) override { return answer(); }
    int onNoticeChannelJoin(const std::string&, const CHANNEL_TYPE&) override { return answer(); }
    int onNoticeChannelLeave(const std::string&, const CHANNEL_TYPE&) override { return answer(); }
    int onSetRtspServerStart(const std::string&) override { return answer(); }
    int onSetRtspServerStop(const std::string&) override { return answer(); }
    int onReceiveRtspServerStatus(const std::string&, const int&) override { return answer(); }
    int onSetRtspClientStart(const std::string&, const std::string&) override { return answer(); }
    int onSetRtspClientStop(const std::string&) override { return answer(); }
    int onReceiveRtspClientStatus(const std::string&, const int&) override { return answer(); }
    int onGetRtspServerUrl(const std::string&, std::vector<RtspServerUrlInfo>& urls) override {
        // Zero to three entries, so both the empty list and a list with several elements are
        // reached.
        const int count = input.byte() % 4;
        for (int i = 0; i < count; ++i) {
            RtspServerUrlInfo info;
            info.url = input.text(64);
            info.videoEnable = input.flag();
            info.audioEnable = input.flag();
            info.videoConfig.codec = input.text(8);
            info.audioConfig.sampleRate = static_cast<int>(input.u32());
            urls.push_back(info);
        }
        return answer();
    }

private:
    // An odd byte means failure, an even one success. It uses up one byte per call.
    int answer() { return input.flag() ? -1 : 0; }
    // The same reader that the target built the request from, held by reference: it must outlive
    // the observer, and both move one shared offset.
    fuzzing::FuzzInput& input;
};

// The upper-case entry tries a type that differs in case, and the empty one stands for a request
// without the header. The target picks with `% 5`, so a change in the number of entries needs the
// same change there.
const char* const kContentTypes[] = {wire::kFormContentType, wire::kJsonContentType,
                                     wire::kOctetStreamContentType, "APPLICATION/X-WWW-FORM-URLENCODED", ""};
// Picked with `% 5` as well. DELETE and PATCH come up only when the target does not start from a
// known route.
const char* const kMethods[] = {"GET", "PUT", "POST", "DELETE", "PATCH"};

}  // namespace

// Builds one request, runs it through the handler and checks the response. The order and sizes of
// the reads are the format of the saved inputs: moving one read changes what every later byte
// means, and the corpus then exercises other cases.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::quietLogger();
    fuzzing::FuzzInput input(data, size);

    ControlRequest request;
    const uint8_t routeChoice = input.byte();
    // Seven of eight byte values take a known route, since random text would seldom spell a valid
    // path. A byte of 9 gives 9 % 8 = 1 and selects route 9 % kRouteCount; a byte of 16 goes to
    // the free choice of method and path, as does an empty input.
    if (routeChoice % 8 != 0) {
        const wire::Route& route = wire::kRoutes[routeChoice % wire::kRouteCount];
        request.method = route.method == wire::Method::Get ? "GET" : route.method == wire::Method::Put ? "PUT" : "POST";
        request.path = route.path;
    } else {
        request.method = kMethods[input.byte() % 5];
        request.path = input.text(40);
    }
    const std::string query = input.text(200);
    const std::string contentType = kContentTypes[input.byte() % 5];
    if (!contentType.empty()) request.headers.emplace_back("Content-Type", contentType);
    // The text is drawn without regard to the body, so the announced length may be missing, not a
    // number, or different from the real size.
    if (input.flag()) request.headers.emplace_back("Content-Length", input.text(24));
    if (input.flag()) request.headers.emplace_back("Content-Disposition", input.text(120));
    request.remoteAddress = input.flag() ? "127.0.0.1" : input.text(40);
    // Multiples of 16 run without an observer. A used-up input reads as 0, so very short inputs
    // take that path too.
    const bool withObserver = input.byte() % 16 != 0;
    // A limit above 255 makes the length two bytes long, and larger values wrap: 0x1388 is 5000,
    // and 5000 % 4097 gives 903.
    request.body = input.text(4096);
    // Has to follow the reads of query, content type and body, because all three are passed in.
    // The question mark is added even when the query is empty.
    request.parameters = wire::collectParameters(request.path + "?" + query, contentType, request.body);

    // Starts at the offset where the request stopped reading, so the bytes after the body decide
    // the answers.
    FuzzObserver observer(input);
    ControlHooks hooks;
    // Never a real log sink: the fuzzer must not send datagrams anywhere.
    hooks.setLogLevel = [](LOG_LEVEL) {};
    hooks.setUdpSink = [](const std::string&, unsigned short) {};
    const ControlResponse response = handleControlRequest(request, withObserver ? &observer : nullptr, hooks);

    fuzzing::require(response.status == 200 || response.status == 400 || response.status == 404 ||
                     response.status == 413 || response.status == 500);
    // A refusal with 400 carries no body, and a response that serves a file must be a 200 that
    // really holds one.
    if (response.status == 400) fuzzing::require(response.body.empty());
    if (response.servesFile) fuzzing::require(response.status == 200 && response.servedFile != nullptr);

    // Whatever the name in the request, a stored file lands inside the inbox.
    std::error_code error;
    // Looks at the top level of the scratch directory: a file name that climbed one level out of
    // `inbox` or `cwd` would show up here as a fourth entry. With the error code, a directory that
    // cannot be opened gives an empty loop instead of an exception.
    for (const auto& entry : fs::directory_iterator(scratch(), error)) {
        const std::string name = entry.path().filename().string();
        fuzzing::require(name == "inbox" || name == "cwd" || name == "served.bin");
    }
    // Empties both folders so that the next input does not depend on files left by this one. The
    // served file stays, because `scratch()` writes it only once.
    for (const char* folder : {"inbox", "cwd"}) {
        for (const auto& entry : fs::directory_iterator(scratch() / folder, error)) fs::remove_all(entry.path(), error);
    }
    return 0;
}
