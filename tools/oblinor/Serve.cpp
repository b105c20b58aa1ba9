// oblinor serve: one engine that behaves as a complete device until SIGINT or
// SIGTERM. Control requests are answered by ServedDevice (a ControllerObserver)
// from a device profile held in memory; files are served only from inside
// --files and stored only inside --inbox; "rtsp server start" publishes the
// configured media and "rtsp client start" plays the given URL. With --secure
// the engine runs in secure mode with its identity and paired peers in
// --state: only paired controllers reach ServedDevice, over TLS.
//
// Threads: the control server calls ServedDevice on its worker threads,
// several at once; the profile, the media objects and the channel set each
// have a lock of their own. Lines are printed through output(), one per
// request; a received file's "stored" line comes from the digest thread once
// the file is hashed, after its upload was answered.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "Commands.h"
#include "EngineSession.h"
#include "Media.h"
#include "Net.h"
#include "Output.h"
#include "Paths.h"
#include "Player.h"
#include "Profile.h"
#include "Sha256.h"
#include "Signals.h"

namespace oblinor {

namespace {

using nlohmann::json;

// Settled by runServe before the engine starts and then copied into ServedDevice, where the copy
// is const. An empty root means the matching folder option was not given.
struct ServeOptions {
    std::string name;
    std::string filesRoot;   // canonical, empty when not serving files
    std::string inboxRoot;   // canonical, empty when not receiving files
    int rtspPort = 8554;
    std::string streamName = "live";
    bool wantVideo = true, wantAudio = true;
    std::string videoFile, audioFile;
    // Handed to loadVideoFile for a --video file only. runServe refuses values below 1, so nothing
    // later has to guard against a zero or negative rate.
    double fallbackRate = 30;
};

// Each callback returns 0 when it has done what was asked and -1 when it refuses or fails. Profile
// callbacks copy under profileMutex_ and print after releasing it. Media callbacks hold
// mediaMutex_ from start to end, so starting and stopping streams cannot interleave. No method
// takes both mutexes, so there is no lock order to keep; a change that nests them has to introduce
// one.
class ServedDevice final : public Oblinor::ControllerObserver {
public:
    // The session is kept by reference and must outlive this object; runServe declares it first
    // for that reason. Either media pointer may be null: the kind is then not wanted, or
    // prepareMedia generates it when a stream is first started.
    ServedDevice(EngineSession& session, ServeOptions options, DeviceProfile profile,
                 std::shared_ptr<VideoSource> video, std::shared_ptr<AudioSource> audio)
        : session_(session),
          options_(std::move(options)),
          profile_(std::move(profile)),
          video_(std::move(video)),
          audio_(std::move(audio)) {}

    // Stops the stream and the player; called after the control server has stopped.
    // Also reports the received files still being hashed.
    void shutdown() {
        // Drains the queue and joins the digest thread, so every pending "stored" line is out
        // before the media go down. It comes before the lock because hashing a large file can take
        // long and needs nothing that mediaMutex_ guards.
        digests_.stop();
        std::lock_guard<std::mutex> lock(mediaMutex_);
        stopPublisher();
        stopPlayer();
    }

    int onGetDeviceConfiguration(const std::string& address, Oblinor::DeviceConfiguration& configuration) override {
        {
            // The inner block ends the lock before request() prints, so slow output never keeps
            // other workers from the profile.
            std::lock_guard<std::mutex> lock(profileMutex_);
            configuration = profile_.device;
        }
        request(address, "get_device", "get device", {});
        return 0;
    }

    int onGetDeviceFile(const std::string& address, const std::string& queryKey, const std::string& queryValue,
                        std::string& filePath, Oblinor::FILE_TYPE& fileType) override {
        std::string why;
        // The peer chooses queryValue, so it reaches the library only in the form resolveInside
        // returns. An empty result is the refusal, with the cause in why. queryKey plays no part
        // in the lookup and is only reported.
        std::string path = resolveInside(options_.filesRoot, queryValue, why);
        json fields = {{"key", queryKey}, {"value", queryValue}};
        if (path.empty()) {
            fields["ok"] = false;
            fields["reason"] = why;
            request(address, "fetch", "fetch " + inQuotes(queryValue) + " refused: " + why, fields);
            return -1;  // an empty path: the device answers 400
        }
        filePath = path;
        fileType = static_cast<Oblinor::FILE_TYPE>(0);
        // The size is for the printed line and the JSON event; the library is given just the path
        // and the type.
        long long size = fileSize(path);
        fields["ok"] = true;
        fields["size"] = size;
        request(address, "fetch", "fetch " + inQuotes(queryValue) + " (" + std::to_string(size) + " bytes)", fields);
        return 0;
    }

    int onReceiveDeviceFile(const std::string& address, const std::string& queryKey, const std::string& queryValue,
                            const std::string& fileName, const int& size, std::string& directory) override {
        std::string why;
        json fields = {{"key", queryKey}, {"value", queryValue}, {"name", fileName}, {"size", size}};
        // The size is tested first, so with size 0 or less writableInside is not called and why
        // stays empty; the next line then supplies a reason. With size 500 and a refused name, why
        // already holds the text from writableInside and is kept.
        bool accepted = size > 0 && writableInside(options_.inboxRoot, fileName, why);
        if (size <= 0 && why.empty()) why = "no length announced";
        fields["ok"] = accepted;
        if (!accepted) {
            fields["reason"] = why;
            request(address, "receive", "receive " + inQuotes(fileName) + " refused: " + why, fields);
            return -1;
        }
        // Only the folder is handed back. onReceiveDeviceFileStatus later looks for the upload at
        // this folder plus fileName, so the two methods must keep agreeing on that layout.
        directory = options_.inboxRoot;
        request(address, "receive",
                "receive " + inQuotes(fileName) + " (" + std::to_string(size) + " bytes) into the inbox", fields);
        return 0;
    }

    int onReceiveDeviceFileStatus(const std::string& fileName, int status) override {
        // Runs when an upload has ended, whatever its status. A negative size skips the open and
        // leaves fd at -1; the job is queued all the same and yields an empty digest, so a
        // "stored" line still appears for the upload.
        std::string path = options_.inboxRoot + "/" + fileName;
        long long size = fileSize(path);
        // Hashed after the upload is answered: the open descriptor keeps this
        // upload's contents even if a later one replaces the name meanwhile.
        int fd = size >= 0 ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        // add() takes ownership of fd and closes it after hashing, so it must not be closed here.
        // The lambda captures copies because it usually runs on the digest thread after this
        // callback has returned and its reference arguments are gone.
        digests_.add(fd, [fileName, path, size, status](const std::string& digest) {
            reportStored(fileName, path, size, status, digest);
        });
        return 0;
    }

    // Static because it normally runs on the digest thread: it works from its arguments alone and
    // needs no lock of the device. The event has no "from" field, since the status callback is not
    // told the peer's address.
    static void reportStored(const std::string& fileName, const std::string& path, long long size, int status,
                             const std::string& digest) {
        output().emit("stored " + inQuotes(fileName) + " " + std::to_string(size) + " bytes sha256 " + digest +
                          " (status " + std::to_string(status) + ")",
                      {{"event", "request"},
                       {"request", "received"},
                       {"name", fileName},
                       {"path", path},
                       {"size", size},
                       {"sha256", digest},
                       {"status", status}});
    }

    int onSetRing(const std::string& address, const bool& ring) override {
        ring_ = ring;
        request(address, "ring", std::string("ring ") + (ring ? "on" : "off"), {{"ring", ring}});
        return 0;
    }

    int onSetKey(const std::string& address, const int& key) override {
        request(address, "key", "key " + std::to_string(key), {{"key", key}});
        return 0;
    }

    int onRealTimeLog(const std::string& address, const std::string& logText) override {
        request(address, "log", "log " + inQuotes(logText), {{"log", logText}});
        return 0;
    }

    int onCustomerString(const std::string& address, const std::string& data, std::string& reply) override {
        {
            std::lock_guard<std::mutex> lock(profileMutex_);
            // Without a configured reply the data is echoed, so "hi" is answered with "received:
            // hi". A non-empty customerReply is sent unchanged whatever the data was.
            reply = profile_.customerReply.empty() ? "received: " + data : profile_.customerReply;
        }
        request(address, "customer", "customer string " + inQuotes(data) + " -> reply " + inQuotes(reply),
                {{"data", data}, {"reply", reply}});
        return 0;
    }

    int onSetDeviceUpgrade(const std::string& address, const bool& upgrade) override {
        upgrading_ = upgrade;
        request(address, "upgrade", std::string("upgrade ") + (upgrade ? "start" : "stop"), {{"upgrade", upgrade}});
        return 0;
    }

    int onReceiveDeviceUpgradeProgress(const std::string& address, const int& progress) override {
        request(address, "upgrade_progress", "upgrade progress " + std::to_string(progress), {{"progress", progress}});
        return 0;
    }

    int onGetCameraConfiguration(const std::string& address, Oblinor::CameraConfiguration& configuration) override {
        {
            std::lock_guard<std::mutex> lock(profileMutex_);
            configuration = profile_.camera;
        }
        request(address, "get_camera", "get camera", {});
        return 0;
    }

    int onSetCameraConfiguration(const std::string& address,
                                 const Oblinor::CameraConfiguration& configuration) override {
        {
            std::lock_guard<std::mutex> lock(profileMutex_);
            // Replaces the whole camera section and merges nothing, so the next
            // onGetCameraConfiguration returns exactly what this controller sent.
            profile_.camera = configuration;
        }
        // Built from the argument and not from profile_, so the line shows this request's values
        // even if another worker has stored newer ones since the lock was released.
        json object = toJson(configuration);
        request(address, "set_camera", "set camera " + describe(object), {{"camera", object}});
        return 0;
    }

    int onGetMicrophoneConfiguration(const std::string& address,
                                     Oblinor::MicrophoneConfiguration& configuration) override {
        {
            std::lock_guard<std::mutex> lock(profileMutex_);
            configuration = profile_.microphone;
        }
        request(address, "get_microphone", "get microphone", {});
        return 0;
    }

    int onSetMicrophoneConfiguration(const std::string& address,
                                     const Oblinor::MicrophoneConfiguration& configuration) override {
        {
            std::lock_guard<std::mutex> lock(profileMutex_);
            profile_.microphone = configuration;
        }
        json object = toJson(configuration);
        request(address, "set_microphone", "set microphone " + describe(object), {{"microphone", object}});
        return 0;
    }

    int onGetSpeakerConfiguration(const std::string& address, Oblinor::SpeakerConfiguration& configuration) override {
        {
            std::lock_guard<std::mutex> lock(profileMutex_);
            configuration = profile_.speaker;
        }
        request(address, "get_speaker", "get speaker", {});
        return 0;
    }

    int onSetSpeakerConfiguration(const std::string& address,
                                  const Oblinor::SpeakerConfiguration& configuration) override {
        {
            std::lock_guard<std::mutex> lock(profileMutex_);
            profile_.speaker = configuration;
        }
        json object = toJson(configuration);
        request(address, "set_speaker", "set speaker " + describe(object), {{"speaker", object}});
        return 0;
    }

    int onNoticeChannelJoin(const std::string& address, const Oblinor::CHANNEL_TYPE& channel) override {
        int value = static_cast<int>(channel);
        {
            std::lock_guard<std::mutex> lock(profileMutex_);
            // The set holds channel numbers without the address that joined. A second join of the
            // same number adds nothing, and one leave removes it; the line is printed in either
            // case.
            channels_.insert(value);
        }
        request(address, "channel_join", "channel join " + std::to_string(value), {{"channel", value}});
        return 0;
    }

    int onNoticeChannelLeave(const std::string& address, const Oblinor::CHANNEL_TYPE& channel) override {
        int value = static_cast<int>(channel);
        {
            std::lock_guard<std::mutex> lock(profileMutex_);
            channels_.erase(value);
        }
        request(address, "channel_leave", "channel leave " + std::to_string(value), {{"channel", value}});
        return 0;
    }

    int onSetRtspServerStart(const std::string& address) override {
        // Held through the reply as well, because publisher_->url() is read after the start and a
        // concurrent stop would otherwise reset the pointer in between.
        std::lock_guard<std::mutex> lock(mediaMutex_);
        std::string error;
        // Also true when a stream is already running. A repeated start therefore succeeds and
        // reports the URL of the existing stream instead of opening a second one.
        bool ok = startPublisher(error);
        json fields = {{"ok", ok}};
        if (ok) {
            fields["url"] = publisher_->url();
            request(address, "rtsp_server_start", "rtsp server start: publishing " + publisher_->url(), fields);
            return 0;
        }
        fields["reason"] = error;
        request(address, "rtsp_server_start", "rtsp server start failed: " + error, fields);
        return -1;
    }

    int onSetRtspServerStop(const std::string& address) override {
        std::lock_guard<std::mutex> lock(mediaMutex_);
        // Must be read before stopPublisher(), which empties the pointer. Stopping when nothing
        // runs is still a success and only changes the text and the was_running field.
        bool wasRunning = publisher_ != nullptr;
        stopPublisher();
        request(address, "rtsp_server_stop", std::string("rtsp server stop") + (wasRunning ? "" : " (was not running)"),
                {{"was_running", wasRunning}});
        return 0;
    }

    int onReceiveRtspServerStatus(const std::string& address, const int& status) override {
        request(address, "rtsp_server_status", "rtsp server status " + std::to_string(status), {{"status", status}});
        return 0;
    }

    int onSetRtspClientStart(const std::string& address, const std::string& rtspServerAddress) override {
        std::lock_guard<std::mutex> lock(mediaMutex_);
        json fields = {{"url", rtspServerAddress}};
        std::string error;
        if (rtspServerAddress.rfind("rtsp://", 0) != 0 && rtspServerAddress.rfind("rtsps://", 0) != 0) {
            error = "not an rtsp:// or rtsps:// URL";
        } else {
            // The old player goes first, so at most one is held in player_. Its "played" line is
            // therefore printed before the line of this request, and if the new start fails
            // nothing is playing afterwards.
            stopPlayer();
            auto client = session_.engine().createRtspClient();
            if (!client) {
                error = session_.reason("the engine could not create an RTSP client");
            } else {
                auto player = std::make_shared<Player>(std::move(client));
                player->setLabel("rtsp client: ");
                // player_ is set only after a successful start, which is what lets
                // onSetRtspClientStop take a non-null pointer to mean playing. A player that
                // failed goes through retire() like a stopped one, because its client may still be
                // calling it.
                if (player->start(rtspServerAddress, false, error)) {
                    player_ = std::move(player);
                } else {
                    retire(std::move(player));
                }
            }
        }
        // The error text decides the outcome, so each failing branch above has to leave a
        // non-empty text in it; an empty one counts as success.
        fields["ok"] = error.empty();
        if (!error.empty()) {
            fields["reason"] = error;
            request(address, "rtsp_client_start", "rtsp client start " + inQuotes(rtspServerAddress) + " failed: " + error,
                    fields);
            return -1;
        }
        request(address, "rtsp_client_start", "rtsp client start: playing " + inQuotes(rtspServerAddress), fields);
        return 0;
    }

    int onSetRtspClientStop(const std::string& address) override {
        std::lock_guard<std::mutex> lock(mediaMutex_);
        bool wasPlaying = player_ != nullptr;
        stopPlayer();
        request(address, "rtsp_client_stop", std::string("rtsp client stop") + (wasPlaying ? "" : " (was not playing)"),
                {{"was_playing", wasPlaying}});
        return 0;
    }

    int onReceiveRtspClientStatus(const std::string& address, const int& status) override {
        request(address, "rtsp_client_status", "rtsp client status " + std::to_string(status), {{"status", status}});
        return 0;
    }

    int onGetRtspServerUrl(const std::string& address, std::vector<Oblinor::RtspServerUrlInfo>& urls) override {
        std::lock_guard<std::mutex> lock(mediaMutex_);
        // Adds at most one entry, since there is one publisher at a time. With none running the
        // list is left as it came, and the request still succeeds.
        if (publisher_) urls.push_back(publisher_->info());
        request(address, "get_streams", "get streams (" + std::to_string(urls.size()) + ")",
                {{"streams", urls.size()}});
        return 0;
    }

private:
    // Takes fields by value so that it can add the three common keys, which replace any of the
    // same name. Callers without details pass {}, a null JSON value that turns into an object at
    // the first assignment. The address is passed through printable() for the text line but goes
    // into the JSON as it is.
    void request(const std::string& from, const std::string& name, const std::string& text, json fields) {
        fields["event"] = "request";
        fields["request"] = name;
        fields["from"] = from;
        output().emit(printable(from) + " " + text, fields);
    }

    // mediaMutex_ held.
    bool startPublisher(std::string& error) {
        if (publisher_) return true;
        // Media come before the server, so a test pattern that cannot be made fails the request
        // without having created an RTSP server that would need tearing down.
        if (!prepareMedia(error)) return false;
        auto server = session_.engine().createRtspServer();
        if (!server) {
            error = session_.reason("the engine could not create an RTSP server");
            return false;
        }
        // The publisher shares the media objects with this class, so they survive a stop and the
        // next start reuses them. A kind that is not wanted is passed as null.
        auto publisher = std::make_shared<Publisher>(std::move(server), video_, audio_);
        if (!publisher->start(options_.streamName, options_.rtspPort, error)) {
            retire(std::move(publisher));
            return false;
        }
        // Set as the last step: a non-null publisher_ means a stream that has started, and the
        // other methods rely on that.
        publisher_ = std::move(publisher);
        return true;
    }

    // mediaMutex_ held. Generates the default test pattern and tone on first use.
    bool prepareMedia(std::string& error) {
        // Reached with video_ empty only when no media option was given, as runServe has otherwise
        // loaded or generated it. On failure video_ stays null, so the next start request tries
        // again. The work runs under mediaMutex_, so other media requests wait for it.
        if (options_.wantVideo && !video_) {
            auto video = std::make_shared<VideoSource>();
            if (!makeTestPattern(*video, error)) return false;
            video_ = video;
        }
        if (options_.wantAudio && !audio_) audio_ = std::make_shared<AudioSource>(makeTone());
        return true;
    }

    void stopPublisher() {
        // Moving out of the member leaves it null, and that is what marks the stream as stopped. A
        // second call does nothing.
        if (publisher_) retire(std::move(publisher_));
    }

    void stopPlayer() {
        if (!player_) return;
        // Stopped before the figures are taken, and the elapsed time is read once, so the text and
        // the JSON summary describe the same finished playback. The player must not be touched
        // after retire(), which takes it out of player_.
        player_->stop();
        const double seconds = player_->elapsed();
        const std::string text = "played " + printable(player_->url()) + ": " + player_->summaryText(seconds);
        json summary = player_->summary(seconds);
        summary["event"] = "rtsp_client";
        summary["what"] = "stopped";
        retire(std::move(player_));
        // Players still in memory, this one included while a callback of its
        // client runs: a long-running device must not collect them.
        summary["players_alive"] = Player::liveCount();
        output().emit(text, summary);
    }

    // A stopped publisher or player is freed as soon as the library has
    // destroyed its server or client (at once, unless a callback is running
    // meanwhile). Called for control requests and at shutdown, never from a
    // server's or client's callback.
    template <typename Observer>
    static void retire(std::shared_ptr<Observer> observer) {
        // detach() has to run before observer is moved away. It hands back the server or client,
        // and both are passed on together so that EngineSession can keep the observer until that
        // object is gone.
        auto caller = observer->detach();
        EngineSession::retire(std::move(observer), std::move(caller));
    }

    EngineSession& session_;
    // Const, so worker threads read it without a lock.
    const ServeOptions options_;

    std::mutex profileMutex_;  // guards profile_ and channels_
    DeviceProfile profile_;
    std::set<int> channels_;
    std::atomic<bool> ring_{false};
    std::atomic<bool> upgrading_{false};

    std::mutex mediaMutex_;  // guards the media objects below
    std::shared_ptr<VideoSource> video_;
    std::shared_ptr<AudioSource> audio_;
    std::shared_ptr<Publisher> publisher_;
    std::shared_ptr<Player> player_;

    DigestWorker digests_;  // its thread hashes received files and prints their "stored" lines
};

// An empty path means the option was not given: this succeeds and leaves canonical empty, which is
// how ServeOptions says the feature is off. The result of mkdir is ignored because the folder may
// exist already; the check after it catches real failures. Only the last level is created, so for
// "a/b" the folder "a" must exist.
bool prepareFolder(const std::string& path, bool create, std::string& canonical, std::string& error) {
    if (path.empty()) return true;
    if (create) ::mkdir(path.c_str(), 0755);
    canonical = canonicalDirectory(path);
    if (canonical.empty()) {
        error = path + " is not a directory";
        return false;
    }
    return true;
}

}  // namespace

// Returns 2 for a wrong command line, 1 when something cannot be prepared or started, and 0 after
// a normal stop. Everything that can fail without the engine is checked first; from
// addControllerObserver on, each way out must stop the session and clear the observer.
int runServe(const Arguments& arguments) {
    StopSignals signals;  // before any thread exists
    ArgParser parser("oblinor serve [OPTIONS]",
                     "Runs one engine as a complete device until SIGINT or SIGTERM: it answers every control\n"
                     "request from a device profile, serves files from --files, stores received files in\n"
                     "--inbox, publishes a stream on \"rtsp server start\" and plays one on \"rtsp client start\".\n"
                     "Prints one line per request received and one per device found or lost.");
    parser.option("name", "N", "device name to advertise (default oblinor-HOST-PID)")
        .option("port", "P", "control port (default 9898; 0 picks a free one)")
        .option("interface", "IF", "network interface for discovery (default: every interface)", true)
        .flag("no-advertise", "do not advertise this device")
        .flag("no-browse", "do not look for other devices")
        .flag("no-control", "do not run the control server")
        .option("profile", "FILE", "device profile (JSON: device, camera, microphone, speaker, customer_reply)")
        .option("files", "DIR", "folder whose files peers may fetch (nothing outside it is served)")
        .option("inbox", "DIR", "folder where files sent by peers are stored (created if missing)")
        .option("video", "FILE", "H.264 Annex-B file to publish, played in a loop")
        .flag("test-pattern", "publish a generated test pattern (needs ffmpeg)")
        .option("fps", "N", "frame rate of --video when the stream does not say (default 30)")
        .option("audio", "FILE", "raw audio to publish: 16-bit big-endian, 48000 Hz, stereo")
        .flag("tone", "publish a generated 440 Hz tone")
        .option("rtsp-port", "P", "RTSP port of the published stream (default 8554; 0 picks one)")
        .option("log-dir", "DIR", "write the library log to DIR/oblinor.log")
        .option("log-level", "N", "library log level: 2 error, 3 warning, 4 info, 5 debug (default 4)")
        .flag("secure", "secure mode: TLS only, only paired controllers are served (needs --state)")
        .option("state", "DIR", "with --secure: where the identity and the paired peers are kept (created 0700)")
        .option("pairing-code", "CODE", "with --secure: the code that pairs with this device (default: 9 random digits)")
        .epilog("Without --video, --test-pattern, --audio and --tone the stream is the test pattern with the tone.\n"
                "With --json the first line is {\"event\":\"ready\",...} once the control port accepts connections;\n"
                "with --secure it also holds \"fingerprint\" and \"pairing_code\". A controller pairs with\n"
                "`oblinor pair ADDRESS --code CODE --state ITS_DIR` and then uses `oblinor ctl --state ITS_DIR`.");
    addCommonOptions(parser);
    int code = parseCommandLine(parser, arguments);
    // A value of 0 or more is the final exit code; a negative one means carry on.
    if (code >= 0) return code;
    if (!parser.positional().empty()) {
        output().failure("serve takes no positional argument: " + parser.positional().front());
        return 2;
    }

    ServeOptions options;
    options.name = parser.value("name", defaultDeviceName());
    int port = 9898, rtspPort = 8554, logLevel = 4;
    // Each value is parsed only if its option was given, so otherwise the defaults just above
    // stand. Port 0 passes here and is resolved later, 65535 is the last port accepted, and the
    // log level only has to be a number.
    if ((parser.has("port") && (!parseInt(parser.value("port"), port) || port < 0 || port > 65535)) ||
        (parser.has("rtsp-port") && (!parseInt(parser.value("rtsp-port"), rtspPort) || rtspPort < 0 || rtspPort > 65535)) ||
        (parser.has("log-level") && !parseInt(parser.value("log-level"), logLevel))) {
        output().failure("ports are 0 to 65535 and the log level a number");
        return 2;
    }
    // parseSeconds serves here as a parser for decimal numbers, not for a duration. A rate of 0.5
    // parses but is refused by the second test.
    if (parser.has("fps") && (!parseSeconds(parser.value("fps"), options.fallbackRate) || options.fallbackRate < 1)) {
        output().failure("--fps must be a number of at least 1");
        return 2;
    }
    if ((parser.has("video") && parser.has("test-pattern")) || (parser.has("audio") && parser.has("tone"))) {
        output().failure("give either --video or --test-pattern, and either --audio or --tone");
        return 2;
    }
    const bool secure = parser.has("secure");
    // The inequality catches both halves of the rule at once: --secure without --state gives true
    // != false, and --state without --secure gives false != true. The pairing code needs its own
    // test because it is optional in secure mode.
    if (secure != parser.has("state") || (parser.has("pairing-code") && !secure)) {
        output().failure("--secure needs --state DIR, and --state and --pairing-code need --secure");
        return 2;
    }
    // An option given with an empty value still counts as present, so it passes the test above and
    // has to be caught here.
    if (secure && parser.value("state").empty()) {
        output().failure("--state needs a directory");
        return 2;
    }
    options.rtspPort = rtspPort;
    std::string error;
    // The folder to serve must already exist, while the inbox is created when missing. The ||
    // stops at the first failure, so error describes that one.
    if (!prepareFolder(parser.value("files"), false, options.filesRoot, error) ||
        !prepareFolder(parser.value("inbox"), true, options.inboxRoot, error)) {
        output().failure(error);
        return 1;
    }

    DeviceProfile profile;
    // Type and version are filled in before loadProfile, which gets the same object, so the
    // profile file is applied on top of these defaults and not the other way round.
    profile.device.type = "oblinor serve";
    Oblinor::Engine::instance()->getVersion(profile.device.version);
    if (parser.has("profile") && !loadProfile(parser.value("profile"), profile, error)) {
        output().failure(error);
        return 1;
    }

    // With no media option both kinds are wanted. As soon as one is given, only the named kinds
    // are: --audio alone makes wantVideo false, and the stream carries sound without a test
    // pattern.
    bool anyMedia = parser.has("video") || parser.has("test-pattern") || parser.has("audio") || parser.has("tone");
    options.wantVideo = !anyMedia || parser.has("video") || parser.has("test-pattern");
    options.wantAudio = !anyMedia || parser.has("audio") || parser.has("tone");
    std::shared_ptr<VideoSource> video;
    std::shared_ptr<AudioSource> audio;
    // Requested media are loaded now, so that a bad file ends the command with an error instead of
    // failing a controller's later start request. The default pattern and tone are left to
    // prepareMedia.
    if (parser.has("video") || parser.has("test-pattern")) {
        video = std::make_shared<VideoSource>();
        bool ok = parser.has("video") ? loadVideoFile(parser.value("video"), options.fallbackRate, *video, error)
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
    } else if (parser.has("tone")) {
        audio = std::make_shared<AudioSource>(makeTone());
    }

    bool control = !parser.has("no-control");
    // The real number is needed here because it is given to the engine, polled by waitForTcpServer
    // and printed in the ready line. The port <= 0 test below then also covers a search that found
    // none. With --no-control neither check applies.
    if (control && port == 0) port = freeTcpPort();
    if (control && (port <= 0 || !tcpPortFree(port))) {
        output().failure("control port " + std::to_string(port) + " is in use");
        return 1;
    }

    EngineSettings settings;
    settings.name = options.name;
    settings.controlPort = port;
    settings.interfaces = parser.values("interface");
    settings.control = control;
    settings.advertise = !parser.has("no-advertise");
    settings.browse = !parser.has("no-browse");
    settings.logDir = parser.value("log-dir");
    settings.logLevel = logLevel;
    settings.stateDir = parser.value("state");
    settings.pairingCode = parser.value("pairing-code");
    struct utsname system {};
    if (::uname(&system) == 0) {
        settings.info.os = std::string(system.sysname) + " " + system.release;
        settings.info.cpu = system.machine;
    }
    settings.info.describe = "oblinor serve";
    if (!profile.device.type.empty()) settings.info.describe = profile.device.type;

    if (parser.values("interface").empty())
        output().diagnostic("oblinor: note: no --interface given: discovery runs on every network interface");
    EngineSession session;
    ServedDevice device(session, options, profile, video, audio);
    // The hook below refers to this flag and the engine to device, and both are destroyed before
    // session when the function returns. That is why every return from here on is preceded by
    // session.stop().
    std::atomic<bool> listenFailed{false};
    session.setLogHook([&](int, const std::string& message) {
        // A failed listen is recognised only by the start of the library's log message. If that
        // wording changed, the failure would show up only when the wait further down runs out.
        if (message.rfind("Stop http server :", 0) == 0) {
            listenFailed = true;
            signals.notify();
        }
    });
    // Captures nothing, so it depends on no local of runServe. Name, address, uuid and fingerprint
    // come from another device and are quoted or made printable for the text line. The two secure
    // fields appear only for a device that reports itself secure.
    session.setDeviceHook([](const Oblinor::Device& found, bool added) {
        json object = {{"event", added ? "device_add" : "device_remove"},
                       {"name", found.info.name},
                       {"address", found.address},
                       {"uuid", found.uuid},
                       {"version", found.version}};
        if (found.secure) {
            object["secure"] = true;
            object["fingerprint"] = found.fingerprint;
        }
        output().emit(std::string(added ? "device added " : "device removed ") + inQuotes(found.info.name) + " " +
                          printable(found.address) + " uuid " + printable(found.uuid) +
                          (found.secure ? " secure fingerprint " + printable(found.fingerprint) : ""),
                      object);
    });
    // Registered before start(), so the first request to arrive already finds its handler.
    session.engine().addControllerObserver(&device);
    if (!session.start(settings, error)) {
        // Called even though start() failed, since parts of the engine may already be running and
        // still hold the observer.
        session.stop();
        session.engine().addControllerObserver(nullptr);
        output().failure(error);
        return 1;
    }

    // A successful start() does not prove that the port accepts connections, and another process
    // can take it after the earlier check. The wait ends when the server answers, after five
    // seconds, or at once if listening failed or a stop signal came; the ready line must not be
    // printed before that.
    if (control && !waitForTcpServer(port, std::chrono::seconds(5), [&] { return listenFailed.load() || signals.stopped(); })) {
        session.stop();
        session.engine().addControllerObserver(nullptr);
        // A stop signal is looked at first, so an interrupted start is not reported as a port
        // problem.
        output().failure(signals.stopped() ? "stopped before the control server was ready"
                                           : session.reason("the control server did not start on port " +
                                                            std::to_string(port)));
        return 1;
    }

    // control_port is 0 under --no-control, whatever --port said. Otherwise it is the port really
    // in use, which is how a caller that asked for port 0 learns the number.
    json ready = {{"event", "ready"},
                  {"name", options.name},
                  {"control_port", control ? port : 0},
                  {"interfaces", settings.interfaces},
                  {"version", session.version()},
                  {"pid", static_cast<int>(::getpid())},
                  {"files", options.filesRoot},
                  {"inbox", options.inboxRoot},
                  {"advertise", settings.advertise},
                  {"browse", settings.browse}};
    std::string fingerprint, pairingCode;
    if (secure && session.secureIdentity(fingerprint, pairingCode)) {
        ready["secure"] = true;
        ready["state"] = settings.stateDir;
        ready["fingerprint"] = fingerprint;
        ready["pairing_code"] = pairingCode;
    }
    // Gives "every interface" for an empty list, and for eth0 and wlan0 "interface eth0 wlan0".
    std::string where = settings.interfaces.empty() ? "every interface" : "interface";
    for (const auto& name : settings.interfaces) where += " " + name;
    output().emit("serving " + inQuotes(options.name) + (control ? " on control port " + std::to_string(port) : "") +
                      " (" + where + "); Ctrl-C stops" +
                      (secure ? "\nsecure mode: fingerprint " + fingerprint + "\npairing code: " + pairingCode +
                                    " (oblinor pair HOST:" + std::to_string(port) + " --code " + pairingCode +
                                    " --state DIR on the controller)"
                              : ""),
                  ready);

    // Neither a condition nor a deadline is passed, so only the signals object can end this wait.
    signals.waitUntil(nullptr, std::nullopt);

    // Stop taking requests first (those in progress are answered), then the media.
    session.stop();
    // The observer is a local of this function, so the engine's pointer to it must be cleared
    // before the return destroys it.
    session.engine().addControllerObserver(nullptr);
    // Comes after session.stop(), when no further upload or start request can arrive, and prints
    // the remaining "stored" and "played" lines, so that "stopped" is the last one.
    device.shutdown();
    output().emit("stopped", {{"event", "stopped"}, {"signal", signals.signal()}});
    return 0;
}

}  // namespace oblinor
