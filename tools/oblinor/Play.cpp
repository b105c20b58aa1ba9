// oblinor play URL: receive an RTSP stream with an RtspClient, print the stream
// descriptions and a live line of frames, key frames, bytes and rate, and stop
// after --frames video frames, --seconds, a connection error or Ctrl-C.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <memory>

#include "Commands.h"
#include "EngineSession.h"
#include "Output.h"
#include "Player.h"
#include "Signals.h"

namespace oblinor {

// Runs in three stages: check the command line (exit code 2 on a mistake), start session and
// player, then wait in a loop until something ends the playback. The main thread never touches
// frames; it sleeps in `signals`, and the player's changed callback wakes it to test `finished`
// again.
int runPlay(const Arguments& arguments) {
    // Declared first and so destroyed last: the player's callback holds a reference to it.
    StopSignals signals;
    ArgParser parser("oblinor play URL [--tcp] [--state DIR] [--video-out FILE] [--audio-out FILE] [--frames N] [--seconds S]",
                     "Receives an RTSP stream and counts what arrives.");
    parser.flag("tcp", "receive RTP over the RTSP connection (default UDP)")
        .option("state", "DIR", "secure mode: play an rtsps:// URL of a device paired with the engine kept in DIR")
        .option("video-out", "FILE", "write the video access units (H.264 Annex-B) to FILE")
        .option("audio-out", "FILE", "write the audio bytes as received to FILE")
        .option("frames", "N", "stop after N video frames")
        .option("seconds", "S", "stop after S seconds")
        .epilog("Exit code 0 when frames arrived (N of them with --frames), 1 otherwise.");
    addCommonOptions(parser);
    int code = parseCommandLine(parser, arguments);
    if (code >= 0) return code;
    if (parser.positional().size() != 1) {
        output().failure("expected one URL (see oblinor play --help)");
        return 2;
    }
    const std::string url = parser.positional()[0];
    // -1 stands for "no limit" in both variables. Accepted frame counts start at 1, so `frames >
    // 0` below means that the option was given.
    int64_t frames = -1;
    double seconds = -1;
    if ((parser.has("frames") && !parseInteger(parser.value("frames"), 1, INT64_MAX, frames)) ||
        (parser.has("seconds") && !parseSeconds(parser.value("seconds"), seconds))) {
        output().failure("--frames takes a positive number, --seconds a number");
        return 2;
    }
    // rfind() with position 0 can match only at the start, which makes it a prefix test.
    if (url.rfind("rtsp://", 0) != 0 && url.rfind("rtsps://", 0) != 0) {
        output().failure("not an rtsp:// or rtsps:// URL: " + url);
        return 2;
    }

    // The session is declared before the player's guard, so the guard's destructor still finds it
    // alive on each return below.
    EngineSession session;
    if (!startLocalSession(session, parser.value("state"))) return 1;
    auto client = session.engine().createRtspClient();
    if (!client) {
        output().failure(session.reason("the engine could not create an RTSP client"));
        return 1;
    }
    auto player = std::make_shared<Player>(std::move(client));
    // On every way out: the player goes once the library is done with the client.
    struct RetireAtReturn {
        std::shared_ptr<Player> player;
        ~RetireAtReturn() {
            // detach() has to come before the move, which empties `player`. It stops the player
            // and yields a weak pointer that shows when the client is gone.
            auto caller = player->detach();
            EngineSession::retire(std::move(player), std::move(caller));
        }
    } retireAtReturn{player};
    std::string error;
    if (!player->openOutputs(parser.value("video-out"), parser.value("audio-out"), error)) {
        output().failure(error);
        return 1;
    }
    // Set before start(), so that an early frame or error already wakes the loop.
    player->setChanged([&signals] { signals.notify(); });
    if (!player->start(url, parser.has("tcp"), error)) {
        output().failure(session.reason(error));
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> end;
    // Whole milliseconds: 1.5 becomes 1500. A limit of 0 counts as a limit and ends the loop on
    // its first pass.
    if (seconds >= 0) end = start + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    // The self-erasing line only makes sense on a terminal and outside --json mode.
    const bool live = isatty(STDERR_FILENO) && !output().json();
    auto finished = [&] {
        // An error ends the wait even when no frame limit was given.
        if (!player->error().empty()) return true;
        return frames > 0 && player->counts().videoFrames >= static_cast<uint64_t>(frames);
    };
    auto nextReport = start;
    while (true) {
        // The next report is reckoned from the previous one and not from the current time, so
        // delays in the loop do not add up.
        nextReport += std::chrono::milliseconds(live ? 250 : 1000);
        // Sleep until the report or the end, whichever is sooner: with --seconds 1.5 and reports
        // each second, the second wait lasts about half a second.
        auto wakeAt = end && *end < nextReport ? *end : nextReport;
        if (signals.waitUntil(finished, wakeAt) || signals.stopped()) break;
        auto now = std::chrono::steady_clock::now();
        if (end && now >= *end) break;
        double elapsed = std::chrono::duration<double>(now - start).count();
        if (live) {
            output().status(player->summaryText(elapsed), false);
        } else if (output().json()) {
            nlohmann::json stats = player->summary(elapsed);
            stats["event"] = "stats";
            output().emit("", stats);
        }
    }
    // Stop before reading the counters, so that the summary and the verdict below rest on the same
    // final numbers.
    player->stop();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Player::Counts counts = player->counts();
    nlohmann::json summary = player->summary(elapsed);
    summary["event"] = "summary";
    std::string failure;
    // The order picks the most telling reason: an error first, then a missed frame target, then
    // complete silence. With --frames 100 and 60 frames received, the exit code is 1 even if
    // --seconds or Ctrl-C ended the run. Without --frames, audio alone is enough for success.
    if (!player->error().empty()) failure = "connection failed: " + printable(player->error());
    else if (frames > 0 && counts.videoFrames < static_cast<uint64_t>(frames))
        failure = "only " + std::to_string(counts.videoFrames) + " of " + std::to_string(frames) + " video frames arrived";
    else if (counts.videoFrames == 0 && counts.audioFrames == 0) failure = "no frames arrived";
    session.stop();
    if (!failure.empty()) {
        output().failure(failure, summary);
        return 1;
    }
    summary["ok"] = true;
    output().emit(player->summaryText(elapsed), summary);
    return 0;
}

}  // namespace oblinor
