/*
 * Runs the device's half of a two-step pairing in which start answers the client's share and
 * finish checks its confirmation, then records the client's certificate fingerprint as trusted.
 * The state between the two requests hangs on the connection, so finish works only on the
 * connection that carried the start. A limiter shared by both handlers issues a ticket per
 * admitted start, and finish hands it back once the pairing is stored.
 */
#include "control/PairingRoutes.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "control/ConnectionScheduler.h"
#include "control/Routes.h"
#include "engine/Log.h"
#include "secure/Hex.h"
#include "secure/PairingLimiter.h"
#include "secure/SecureMode.h"
#include "secure/Spake2.h"

namespace Oblinor {

namespace {

// Both the registration and isPairingRequest use these constants, so the paths that are served and
// those open to untrusted peers stay the same set.
constexpr char kStartPath[] = "/v1/pairing/start";
constexpr char kFinishPath[] = "/v1/pairing/finish";

// What a connection keeps between its start and its finish.
struct PairingAttempt {
    // Holds the keys of the running exchange, so it must be the very object that produced the
    // share sent to the client.
    Spake2Party party;
    PairingLimiter::Ticket ticket;
};

// The bytes of the hex string `name` of a JSON object body, or nothing.
std::optional<std::string> hexField(const std::string& body, const char* name) {
    // With exceptions turned off, a syntax error yields a discarded value, which is not an object
    // and so ends as nullopt. The contains test has to precede the indexing, since operator[] on a
    // const document requires the key to exist.
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object() || !document.contains(name) || !document[name].is_string()) return std::nullopt;
    return fromHex(document[name].get<std::string>());
}

void answerJson(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), wire::kJsonContentType);
}

void refuse(httplib::Response& response, int status) { answerJson(response, status, nlohmann::json::object()); }

void start(SecureMode& secure, PairingLimiter& limiter, const httplib::Request& request, httplib::Response& response) {
    Connection* connection = currentConnection();
    if (connection == nullptr) return refuse(response, 500);
    const std::optional<std::string> share = hexField(request.body, "share");
    // Checked before the limiter is asked, so a malformed body costs no ticket and leaves an
    // earlier attempt in place.
    if (!share || share->size() != Spake2Party::kShareSize) return refuse(response, 400);
    const auto now = PairingLimiter::Clock::now();
    const std::optional<PairingLimiter::Ticket> ticket = limiter.tryStart(now);
    if (!ticket) {
        // Uses the same instant as tryStart, so refusal and waiting time agree. The floor of 1
        // keeps a remainder of zero from telling the client to retry at once.
        const long long seconds = std::max<long long>(1, limiter.retryAfter(now).count());
        OBLINOR_LOG(LOG_LEVEL_WARNING, kEngineLog, "Pairing start from ", request.remote_addr,
                    " refused: too many failed attempts, retry after ", seconds, " s");
        response.set_header("Retry-After", std::to_string(seconds));
        return refuse(response, 429);
    }
    // A new start ends whatever attempt the connection had.
    connection->pairing.reset();
    // The client's fingerprint goes before ours; the client must use the same order, or the two
    // sides' confirmations will not match.
    auto attempt = std::make_shared<PairingAttempt>(PairingAttempt{
        Spake2Party(Spake2Party::Role::B, secure.pairingCode(), connection->peerFingerprint(),
                    secure.identity().fingerprint),
        *ticket});
    const std::string binding = connection->pairingChannelBinding();
    if (binding.empty() || connection->peerFingerprint().empty()) return refuse(response, 500);
    // From here a failure has already used a ticket and dropped the previous attempt, and the new
    // one is not stored, so the client has to start again.
    if (!attempt->party.finish(*share, binding)) return refuse(response, 400);
    // Both strings are taken before the move below, which leaves attempt null.
    const std::string ourShare = attempt->party.share();
    const std::string confirmation = attempt->party.myConfirmation();
    connection->pairing = std::move(attempt);
    answerJson(response, 200, {{"share", toHex(ourShare)}, {"confirm", toHex(confirmation)}});
}

void finish(SecureMode& secure, PairingLimiter& limiter, const httplib::Request& request, httplib::Response& response) {
    Connection* connection = currentConnection();
    if (connection == nullptr) return refuse(response, 500);
    const std::optional<std::string> confirmation = hexField(request.body, "confirm");
    // A body without a readable confirmation returns before the attempt is taken, so the client
    // may still finish it.
    if (!confirmation) return refuse(response, 400);
    // One finish per start, right or wrong.
    const std::shared_ptr<PairingAttempt> attempt = std::static_pointer_cast<PairingAttempt>(connection->pairing);
    connection->pairing.reset();
    if (!attempt || !attempt->party.checkPeerConfirmation(*confirmation)) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kEngineLog, "Pairing with ", request.remote_addr, " failed: ",
                    attempt ? "wrong confirmation" : "no pairing started on this connection");
        return refuse(response, 403);
    }
    Pairing pairing;
    // Taken from the TLS connection and not from the body, so the trusted fingerprint is the one
    // the exchange was bound to.
    pairing.fingerprint = connection->peerFingerprint();
    pairing.address = request.remote_addr;
    pairing.pairedAt = static_cast<int64_t>(std::time(nullptr));
    std::string error;
    if (!secure.trust().add(pairing, error)) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, "Pairing with ", request.remote_addr, " not kept: ", error);
        return refuse(response, 500);
    }
    // Comes after the pairing is stored: if add fails, the ticket goes on counting as a failed
    // attempt.
    limiter.succeeded(attempt->ticket);
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "paired with ", pairing.fingerprint);
    answerJson(response, 200, {{"fingerprint", secure.identity().fingerprint}});
}

}  // namespace

bool isPairingRequest(std::string_view method, std::string_view path) {
    // Exact comparison: a trailing slash or a query string left in path makes this false.
    return method == "POST" && (path == kStartPath || path == kFinishPath);
}

void registerPairingRoutes(httplib::Server& server, std::shared_ptr<SecureMode> secure) {
    // One limit for all of the server's connections, for as long as it runs.
    auto limiter = std::make_shared<PairingLimiter>();
    // The handlers hold shared pointers, so the secure mode and the limiter live as long as the
    // routes do. Sharing one limiter also means that reconnecting does not clear the count.
    server.Post(kStartPath, [secure, limiter](const httplib::Request& request, httplib::Response& response) {
        start(*secure, *limiter, request, response);
    });
    server.Post(kFinishPath, [secure, limiter](const httplib::Request& request, httplib::Response& response) {
        finish(*secure, *limiter, request, response);
    });
}

}  // namespace Oblinor
