// oblinor: find, control and stream between Oblinor devices from the shell.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "EngineSession.h"
#include "Output.h"

namespace oblinor {

// Must run before parseCommandLine(), which looks up these same two names once the arguments are
// parsed.
void addCommonOptions(ArgParser& parser) {
    parser.flag("json", "print one JSON object per line instead of text");
    parser.flag("verbose", "print the library's log lines on standard error");
}

// Returns -1 when the subcommand should go on, otherwise the exit code it must return at once: 2
// after a parse error, 0 after printing help. Callers test for code >= 0.
int parseCommandLine(ArgParser& parser, const Arguments& arguments) {
    std::string error;
    if (!parser.parse(arguments, error)) {
        std::fprintf(stderr, "oblinor: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (parser.helpRequested()) {
        std::fputs(parser.helpText().c_str(), stdout);
        return 0;
    }
    // These settings are only ever switched on here, so a --json given before the command stays in
    // force when the subcommand's own arguments lack it.
    if (parser.has("json")) output().setJson(true);
    if (parser.has("verbose")) output().setVerbose(true);
    return -1;
}

}  // namespace oblinor

namespace {

// The command list is kept by hand; a command added to the dispatch at the end of main() needs its
// line here too.
const char* kUsage =
    "usage: oblinor COMMAND [OPTIONS] ...\n"
    "\n"
    "Find, control and stream between Oblinor devices on the local network.\n"
    "\n"
    "commands:\n"
    "  serve     run a complete device: answers control requests from a profile,\n"
    "            serves and receives files, publishes a stream on request\n"
    "  devices   list the devices found by multicast DNS (--watch to follow)\n"
    "  ctl       send one control request to a device: ring, key, get/set, say, fetch, send, ...\n"
    "  stream    publish a video/audio stream over RTSP\n"
    "  play      receive an RTSP stream and count what arrives\n"
    "  pair      pair with a secure device (serve --secure) using its pairing code\n"
    "  pairings  list the peers a secure engine trusts, or revoke one\n"
    "\n"
    "Secure mode: `serve --secure --state DIR` shows a fingerprint and a pairing code; a\n"
    "controller runs `pair ADDRESS --code CODE --state ITS_DIR` once, then `ctl --state ITS_DIR`.\n"
    "\n"
    "Every command takes --help, --json (one JSON object per line) and --verbose.\n"
    "Exit code 0 on success, 1 on failure (the reason on standard error), 2 on a usage error.\n"
    "On this host name the interface lo (--interface lo) to keep traffic on the machine.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace oblinor;
    // A peer that closes its end while we still write (a refused upload) must
    // make the write fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Drops the program name, so the front element is a global flag or the command.
    Arguments all(argv + 1, argv + argc);
    // Global flags may come before the command.
    while (!all.empty() && (all.front() == "--json" || all.front() == "--verbose")) {
        // Consumes leading flags until another word comes: --json --verbose stream --tone sets
        // both and leaves stream --tone. The same flags after the command are left for its own
        // parser.
        if (all.front() == "--json") output().setJson(true);
        else output().setVerbose(true);
        all.erase(all.begin());
    }
    // A missing command is a usage error, so the text goes to standard error with code 2; when
    // help is asked for, it goes to standard output with code 0.
    if (all.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string command = all.front();
    Arguments rest(all.begin() + 1, all.end());
    if (command == "-h" || command == "--help" || command == "help") {
        // Rewrites "help stream" as "stream --help" and falls through to the dispatch, so the
        // subcommand prints its own help. Further words are dropped.
        if (command == "help" && !rest.empty()) {
            command = rest.front();
            rest = {"--help"};
        } else {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // Answered here without a parser, so --json takes effect only in front of the command, as in
    // "oblinor --json version".
    if (command == "--version" || command == "version") {
        std::string version;
        Oblinor::Engine::instance()->getVersion(version);
        output().emit("oblinor " + version, {{"version", version}});
        return 0;
    }
    // Each subcommand receives only the words after its name, and its return value becomes the
    // exit code of the process.
    if (command == "serve") return runServe(rest);
    if (command == "devices") return runDevices(rest);
    if (command == "ctl") return runCtl(rest);
    if (command == "stream") return runStream(rest);
    if (command == "play") return runPlay(rest);
    if (command == "pair") return runPair(rest);
    if (command == "pairings") return runPairings(rest);
    // A leading option that is not a global flag also ends up here, since the first remaining word
    // is taken as the command.
    std::fprintf(stderr, "oblinor: unknown command %s (see oblinor --help)\n", command.c_str());
    return 2;
}
