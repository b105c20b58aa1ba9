// oblinor stream: publish a video and/or audio stream with an RtspServer until
// SIGINT, SIGTERM or --seconds, printing the URL and the server's events.
#include <chrono>
#include <memory>

#include "Commands.h"
#include "EngineSession.h"
#include "Media.h"
#include "Output.h"
#include "Profile.h"
#include "Signals.h"

namespace oblinor {

// Checks the options and loads the sources before the engine session starts, so a bad option or an
// unreadable file ends the command early. Returns 2 for a usage error, 1 when a source, the server
// or the publisher fails, and 0 after --help or a normal stop.
int runStream(const Arguments& arguments) {
    StopSignals signals;
    ArgParser parser("oblinor stream [--name S] [--port P] [--interface IF] [--video FILE|--test-pattern] [--audio FILE|--tone]",
                     "Publishes a stream over RTSP and prints its URL and the viewers' events until Ctrl-C.");
    parser.option("name", "S", "session name, the URL's path (default live)")
        .option("port", "P", "RTSP port (default 8554; 0 picks a free one)")
        .option("interface", "IF", "interface to serve on (default: every interface)")
        .option("video", "FILE", "H.264 Annex-B file, played in a loop at its frame rate")
        .flag("test-pattern", "a generated test pattern (needs ffmpeg)")
        .option("fps", "N", "frame rate of --video when the stream does not say (default 30)")
        .option("audio", "FILE", "raw audio: 16-bit big-endian, 48000 Hz, stereo")
        .flag("tone", "a generated 440 Hz tone")
        .option("seconds", "S", "stop after S seconds")
        .epilog("Without any of --video, --test-pattern, --audio, --tone: the test pattern and the tone.");
    addCommonOptions(parser);
    int code = parseCommandLine(parser, arguments);
    // Only -1 means carry on; 0 (help was printed) and 2 (bad options) are already exit codes.
    if (code >= 0) return code;
    int port = 8554;
    // A negative value stands for no time limit. The test further down is seconds >= 0, so
    // --seconds 0 stops as soon as the stream has been announced.
    double fps = 30, seconds = -1;
    // Each value is checked only when its option was given, so the defaults stand otherwise. Port
    // 0 passes, while 65536 or --fps 0.5 ends with code 2.
    if ((parser.has("port") && (!parseInt(parser.value("port"), port) || port < 0 || port > 65535)) ||
        (parser.has("fps") && (!parseSeconds(parser.value("fps"), fps) || fps < 1)) ||
        (parser.has("seconds") && !parseSeconds(parser.value("seconds"), seconds))) {
        output().failure("--port takes 0 to 65535, --fps and --seconds a number");
        return 2;
    }
    if ((parser.has("video") && parser.has("test-pattern")) || (parser.has("audio") && parser.has("tone"))) {
        output().failure("give either --video or --test-pattern, and either --audio or --tone");
        return 2;
    }
    // With no source option both branches below run, giving the test pattern and the tone. With
    // --tone alone video stays null and only audio is published, so at least one of the two
    // pointers is set from here on.
    bool any = parser.has("video") || parser.has("test-pattern") || parser.has("audio") || parser.has("tone");
    std::string error;
    std::shared_ptr<VideoSource> video;
    std::shared_ptr<AudioSource> audio;
    if (!any || parser.has("video") || parser.has("test-pattern")) {
        video = std::make_shared<VideoSource>();
        bool ok = parser.has("video") ? loadVideoFile(parser.value("video"), fps, *video, error)
                                      : makeTestPattern(*video, error);
        if (!ok) {
            output().failure(error);
            return 1;
        }
    }
    if (parser.has("audio")) {
        audio = std::make_shared<AudioSource>();
        if (!loadAudioFile(parser.value("audio"), *audio, error)) {
            output().failure(error);
            return 1;
        }
    } else if (!any || parser.has("tone")) {
        audio = std::make_shared<AudioSource>(makeTone());
    }

    EngineSession session;
    EngineSettings settings;
    settings.name = defaultDeviceName();
    if (parser.has("interface")) settings.interfaces = {parser.value("interface")};
    session.start(settings, error);
    auto server = session.engine().createRtspServer();
    if (!server) {
        output().failure(session.reason("the engine could not create an RTSP server"));
        return 1;
    }
    // The server moves into the publisher, so the local pointer must not be used after this line.
    // Either source may be null, but not both.
    auto publisher = std::make_shared<Publisher>(std::move(server), video, audio);
    // On every way out: the publisher goes once the library is done with the server.
    struct RetireAtReturn {
        std::shared_ptr<Publisher> publisher;
        // Declared after session and signals, so it is destroyed before them, including when
        // start() fails below. detach() has to come first, because moving the publisher into
        // retire() leaves this pointer empty.
        ~RetireAtReturn() {
            auto caller = publisher->detach();
            EngineSession::retire(std::move(publisher), std::move(caller));
        }
    } retireAtReturn{publisher};
    if (!publisher->start(parser.value("name", "live"), port, error)) {
        output().failure(session.reason(error));
        return 1;
    }
    // Read only after start() succeeded; the URL and the video size and rate printed below come
    // from here, not from the options.
    Oblinor::RtspServerUrlInfo info = publisher->info();
    nlohmann::json ready = toJson(info);
    ready["event"] = "ready";
    std::string text = "streaming " + printable(info.url);
    if (video) text += "  video " + video->label + " " + std::to_string(info.videoConfig.width) + "x" +
                       std::to_string(info.videoConfig.height) + " " + std::to_string(info.videoConfig.frameRate) + " fps";
    if (audio) text += "  audio " + audio->label;
    output().emit(text + "; Ctrl-C stops", ready);

    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The fraction is kept to the millisecond and the rest cut off: 2.5 gives 2500 ms. The steady
    // clock keeps the limit independent of changes to the system time.
    if (seconds >= 0)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    // Without a condition only a signal or the deadline ends the wait. The result is ignored
    // because both lead to the same shutdown.
    signals.waitUntil(nullptr, deadline);
    // The count is taken before stop(), and the publisher stops before the session it runs in.
    uint64_t pushed = publisher->videoFramesPushed();
    publisher->stop();
    session.stop();
    // The signal field tells the two endings apart: 0 when --seconds ran out, otherwise the number
    // of the signal, such as 2 for SIGINT.
    output().emit("stopped after " + std::to_string(pushed) + " video frames",
                  {{"event", "stopped"}, {"video_frames_pushed", pushed}, {"signal", signals.signal()}});
    return 0;
}

}  // namespace oblinor
