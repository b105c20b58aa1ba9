// oblinor pairings --state DIR [--revoke FINGERPRINT]: lists the peers that
// the engine kept in DIR trusts, or stops trusting one. The engine runs
// without control server and without discovery.
#include <ctime>

#include "Commands.h"
#include "EngineSession.h"
#include "Output.h"

namespace oblinor {

namespace {

// Seconds since 1970 as "2026-12-21 09:18:49 UTC".
std::string utcText(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32] = {0};
    // The result has 23 characters for a four-digit year and fits the buffer; 0 gives "1970-01-01
    // 00:00:00 UTC". A time that gmtime_r() or strftime() cannot handle is shown as the plain
    // number of seconds.
    if (::gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

}  // namespace

// Returns 2 for a wrong command line, 1 when the engine does not start or the revocation fails,
// and 0 otherwise. Usage is checked before the session starts, so a mistyped command does not
// touch DIR.
int runPairings(const Arguments& arguments) {
    ArgParser parser("oblinor pairings --state DIR [--revoke FINGERPRINT]",
                     "Lists the peers that the engine kept in DIR trusts (fingerprint, address when paired,\n"
                     "time of pairing), oldest first, or stops trusting one with --revoke.");
    parser.option("state", "DIR", "the engine's identity and paired peers")
        .option("revoke", "FINGERPRINT", "stop trusting this peer: its next connection or request is refused")
        .epilog("A running `oblinor serve --secure --state DIR` sees a revocation made here at once:\n"
                "it refuses that peer from its next request on.");
    addCommonOptions(parser);
    int code = parseCommandLine(parser, arguments);
    // A code of 0 or more means that the command line has already settled the outcome; a negative
    // one means carry on.
    if (code >= 0) return code;
    if (!parser.positional().empty()) {
        output().failure("pairings takes no positional argument: " + parser.positional().front());
        return 2;
    }
    if (parser.value("state").empty()) {
        output().failure("pairings needs --state DIR (see oblinor pairings --help)");
        return 2;
    }

    EngineSession session;
    if (!startLocalSession(session, parser.value("state"))) return 1;
    session.clearError();
    // This asks whether the option was given, not whether it has a value, so an empty fingerprint
    // goes to revokePairing() instead of falling through to the listing.
    if (parser.has("revoke")) {
        const std::string fingerprint = parser.value("revoke");
        nlohmann::json fields = {{"command", "revoke"}, {"fingerprint", fingerprint}};
        if (session.engine().revokePairing(fingerprint) != 0) {
            // The fingerprint is whatever was typed, so the text form goes through printable(),
            // while the JSON form keeps it unchanged and leaves escaping to dumpJson().
            output().failure(session.reason("revoking " + printable(fingerprint) + " failed"), fields);
            return 1;
        }
        fields["ok"] = true;
        output().emit("revoked " + printable(fingerprint), fields);
        return 0;
    }

    std::string own, ownCode;
    session.secureIdentity(own, ownCode);
    // Heading and "no pairings" use text(), so --json mode prints one object per pairing and
    // nothing at all for an empty list.
    output().text("this engine's fingerprint " + own);
    std::vector<Oblinor::Pairing> pairings;
    session.engine().getPairings(pairings);
    if (pairings.empty()) output().text("no pairings");
    for (const auto& pairing : pairings) {
        // The address is escaped for the terminal. The time is readable UTC in the text, but stays
        // a number of seconds in "paired_at" for programs to compare.
        output().emit(pairing.fingerprint + "  " + printable(pairing.address) + "  paired " + utcText(pairing.pairedAt),
                      {{"event", "pairing"},
                       {"fingerprint", pairing.fingerprint},
                       {"address", pairing.address},
                       {"paired_at", pairing.pairedAt}});
    }
    return 0;
}

}  // namespace oblinor
