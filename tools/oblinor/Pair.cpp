// oblinor pair ADDRESS --code CODE --state DIR: pairs the engine kept in DIR
// with the secure device at ADDRESS, using the code that the device shows.
// Afterwards each trusts the other, and `oblinor ctl --state DIR ADDRESS ...`
// controls the device over TLS. The engine runs without control server and
// without discovery, only to hand out the Controller.
#include "Commands.h"
#include "EngineSession.h"
#include "Output.h"

namespace oblinor {

int runPair(const Arguments& arguments) {
    ArgParser parser("oblinor pair ADDRESS --code CODE --state DIR",
                     "Pairs this engine (its identity kept in DIR, made there on first use) with the secure\n"
                     "device at ADDRESS, using the pairing code that the device shows. Prints the device's\n"
                     "certificate fingerprint; compare it with the one the device shows.");
    parser.option("code", "CODE", "the device's pairing code (dashes and spaces are ignored)")
        .option("state", "DIR", "this engine's identity and paired devices (created 0700 if missing)")
        .epilog("Exit code 0 once both sides trust each other, 1 when the device refuses (a wrong code,\n"
                "too many attempts, an intercepted connection) or cannot be reached.\n"
                "ADDRESS is host:port as `oblinor devices` lists it (port 9898 when left out).");
    addCommonOptions(parser);
    int code = parseCommandLine(parser, arguments);
    if (code >= 0) return code;
    std::string address;
    if (parser.positional().size() != 1 || !parseDeviceAddress(parser.positional()[0], address)) {
        output().failure("expected one ADDRESS host:port (see oblinor pair --help)");
        return 2;
    }
    if (parser.value("code").empty() || parser.value("state").empty()) {
        output().failure("pair needs --code CODE and --state DIR (see oblinor pair --help)");
        return 2;
    }

    EngineSession session;
    auto controller = startController(session, parser.value("state"));
    if (!controller) return 1;
    std::string own, ownCode;
    session.secureIdentity(own, ownCode);
    session.clearError();
    nlohmann::json fields = {{"command", "pair"}, {"address", address}};
    if (controller->pairDevice(address, parser.value("code")) != 0) {
        output().failure(session.reason("pairing with " + address + " failed"), fields);
        return 1;
    }
    // A pairing is added last (or moved there when renewed): the device's is the newest.
    std::vector<Oblinor::Pairing> pairings;
    session.engine().getPairings(pairings);
    const std::string device = pairings.empty() ? "" : pairings.back().fingerprint;
    fields["ok"] = true;
    fields["fingerprint"] = device;
    fields["controller_fingerprint"] = own;
    output().emit("paired with " + printable(address) + ": device fingerprint " + device +
                      "\nthis controller's fingerprint " + own,
                  fields);
    controller.reset();
    session.stop();
    return 0;
}

}  // namespace oblinor
