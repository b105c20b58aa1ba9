// The controller's reading of answers: every JSON reader over arbitrary text,
// the RTSP URL list, and the writers over what was read.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "QuietLogger.h"
#include "control/JsonCodec.h"

using namespace Oblinor;

namespace {

// Checks no result: a body of the wrong shape is a normal case here, and only a crash, an escaping
// exception or a sanitizer report counts as a failure.
template <typename Record>
void readAndWrite(const wire::Json& body) {
    Record record;
    wire::fromJson(body, record);
    std::string text, error;
    wire::serialize(wire::toJson(record), text, error);
}

}  // namespace

// Parses the text once and gives the same body to each reader, whatever its shape, so most readers
// meet members that are absent or of another type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::quietLogger();
    const std::string text(reinterpret_cast<const char*>(data), size);
    wire::Json body;
    std::string error;
    if (!wire::parse(text, body, error)) {
        // A rejected text must come with a message, and the body is not used after that.
        fuzzing::require(!error.empty());
        return 0;
    }
    readAndWrite<DeviceConfiguration>(body);
    readAndWrite<CameraConfiguration>(body);
    readAndWrite<MicrophoneConfiguration>(body);
    readAndWrite<SpeakerConfiguration>(body);
    readAndWrite<VideoStreamConfiguration>(body);
    readAndWrite<AudioStreamConfiguration>(body);
    readAndWrite<RtspServerUrlInfo>(body);

    std::vector<RtspServerUrlInfo> urls;
    if (wire::rtspUrlListFromJson(body, urls)) {
        std::string out;
        // A list that cannot be serialized skips the round trip. Once it has been written, though,
        // both parsing and reading it back must succeed.
        if (wire::serialize(wire::rtspUrlListToJson(urls), out, error)) {
            // What we write, we read back to the same list.
            wire::Json again;
            fuzzing::require(wire::parse(out, again, error));
            std::vector<RtspServerUrlInfo> reread;
            fuzzing::require(wire::rtspUrlListFromJson(again, reread));
            // The sizes must match before the loop, which indexes `reread` by positions of `urls`.
            // Of each entry only the URL is compared.
            fuzzing::require(reread.size() == urls.size());
            for (std::size_t i = 0; i < urls.size(); ++i) fuzzing::require(reread[i].url == urls[i].url);
        }
    }
    // The sink is written back whatever was read, so its writer also meets the values left by an
    // unsuitable body.
    const wire::LogSink sink = wire::logSinkFromJson(body);
    std::string sinkText;
    wire::serialize(wire::logSinkToJson(sink), sinkText, error);
    std::string member;
    wire::readString(body, "data", member);
    return 0;
}
