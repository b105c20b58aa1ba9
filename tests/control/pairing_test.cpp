// Pairing with a secure engine, from a client built of Spake2Party and an
// OpenSSL connection: the right code makes the client trusted, a wrong code
// or a finish on another connection is refused (and leaves it untrusted),
// malformed bodies are 400, and after ten failed starts the next gets 429.
// The tests run in order: the last one uses up the engine's attempts.
#include <nlohmann/json.hpp>

#include "ControlFixture.h"
#include "ScratchDirectory.h"
#include "TlsPeer.h"
#include "secure/Hex.h"
#include "secure/Identity.h"
#include "secure/Spake2.h"

using namespace controltest;

namespace {

const char kCode[] = "314-159-265";

testsupport::ScratchDirectory& scratch() {
    static testsupport::ScratchDirectory made("pairing");
    return made;
}

class PairingEngineEnvironment : public EngineEnvironment {
protected:
    void configure(EngineConfiguration& configuration) override {
        configuration.security.stateDirectory = scratch().path + "/device";
        configuration.security.pairingCode = kCode;
    }
};

const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new PairingEngineEnvironment);

Identity newIdentity(const std::string& name) {
    std::string error;
    return loadOrCreateIdentity(scratch().sub(name), error).value();
}

std::unique_ptr<tlstest::TlsPeer> connectAs(const Identity& identity) {
    return std::make_unique<tlstest::TlsPeer>(testsupport::connectTo(EngineEnvironment::port), &identity);
}

tlstest::Answer post(tlstest::TlsPeer& peer, const std::string& path, const nlohmann::json& body) {
    return peer.request("POST", path, body.dump(), "Content-Type: application/json\r\n");
}

bool trusted(const std::string& fingerprint) {
    std::vector<Pairing> pairings;
    Engine::instance()->getPairings(pairings);
    for (const Pairing& pairing : pairings)
        if (pairing.fingerprint == fingerprint) return true;
    return false;
}

std::string deviceFingerprint() {
    std::string fingerprint, code;
    Engine::instance()->getSecureIdentity(fingerprint, code);
    return fingerprint;
}

// The client's half of one attempt on `peer`: start, check the device's
// confirmation. Returns the start's answer.
struct Attempt {
    tlstest::Answer started;
    bool deviceConfirmed = false;
    std::string confirmation;  // ours, to send with finish
};
Attempt startPairing(tlstest::TlsPeer& peer, const Identity& identity, const std::string& code) {
    Spake2Party party(Spake2Party::Role::A, code, identity.fingerprint, peer.serverFingerprint());
    Attempt attempt;
    attempt.started = post(peer, "/v1/pairing/start", {{"share", toHex(party.share())}});
    if (attempt.started.status != 200) return attempt;
    const nlohmann::json answer = nlohmann::json::parse(attempt.started.body, nullptr, false);
    const auto share = fromHex(answer.value("share", ""));
    const auto confirm = fromHex(answer.value("confirm", ""));
    if (!share || !confirm || !party.finish(*share, peer.channelBinding())) return attempt;
    attempt.deviceConfirmed = party.checkPeerConfirmation(*confirm);
    attempt.confirmation = party.myConfirmation();
    return attempt;
}

class DevicePairing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(EngineEnvironment::ready); }
};

}  // namespace

TEST_F(DevicePairing, TheRightCodeMakesTheClientTrusted) {
    const Identity client = newIdentity("right");
    auto peer = connectAs(client);
    ASSERT_TRUE(peer->handshaken());
    EXPECT_EQ(peer->request("GET", "/v1/device/configuration").status, 403);
    const std::size_t mark = logMark();
    // The code as typed by someone: spaces instead of dashes.
    const Attempt attempt = startPairing(*peer, client, "314 159 265");
    ASSERT_EQ(attempt.started.status, 200);
    EXPECT_TRUE(attempt.deviceConfirmed);
    const tlstest::Answer finished = post(*peer, "/v1/pairing/finish", {{"confirm", toHex(attempt.confirmation)}});
    ASSERT_EQ(finished.status, 200);
    EXPECT_EQ(nlohmann::json::parse(finished.body).value("fingerprint", ""), deviceFingerprint());
    EXPECT_TRUE(trusted(client.fingerprint));
    const auto lines = messagesSince(mark, kEngineTag);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "paired with " + client.fingerprint), lines.end());
    std::vector<Pairing> pairings;
    Engine::instance()->getPairings(pairings);
    ASSERT_EQ(pairings.size(), 1u);
    EXPECT_EQ(pairings[0].address, "127.0.0.1");
    EXPECT_GT(pairings[0].pairedAt, 0);

    // Served from now on: on this connection and on new ones.
    EXPECT_EQ(peer->request("GET", "/v1/device/configuration").status, 200);
    EXPECT_EQ(connectAs(client)->request("GET", "/v1/device/configuration").status, 200);
}

TEST_F(DevicePairing, AWrongCodeIsRefusedAndLeavesTheClientUntrusted) {
    const Identity client = newIdentity("wrong");
    auto peer = connectAs(client);
    const Attempt attempt = startPairing(*peer, client, "271-828-182");
    ASSERT_EQ(attempt.started.status, 200);
    EXPECT_FALSE(attempt.deviceConfirmed);
    EXPECT_EQ(post(*peer, "/v1/pairing/finish", {{"confirm", toHex(attempt.confirmation)}}).status, 403);
    EXPECT_FALSE(trusted(client.fingerprint));
    EXPECT_EQ(peer->request("GET", "/v1/device/configuration").status, 403);
}

TEST_F(DevicePairing, AFinishNeedsTheStartOfItsOwnConnection) {
    const Identity client = newIdentity("elsewhere");
    auto first = connectAs(client);
    const Attempt attempt = startPairing(*first, client, kCode);
    ASSERT_EQ(attempt.started.status, 200);
    ASSERT_TRUE(attempt.deviceConfirmed);
    auto second = connectAs(client);
    EXPECT_EQ(post(*second, "/v1/pairing/finish", {{"confirm", toHex(attempt.confirmation)}}).status, 403);
    EXPECT_FALSE(trusted(client.fingerprint));
}

TEST_F(DevicePairing, MalformedBodiesAre400) {
    // A connection serves a few requests only (keep-alive's limit): one each.
    const Identity client = newIdentity("malformed");
    const struct {
        const char* path;
        std::string body;
    } rows[] = {
        {"/v1/pairing/start", "not json"},
        {"/v1/pairing/start", "{\"share\":\"zz\"}"},
        {"/v1/pairing/start", "{\"share\":\"0411\"}"},
        {"/v1/pairing/start", "{\"share\":4}"},
        {"/v1/pairing/start", "[]"},
        {"/v1/pairing/finish", "{}"},
        {"/v1/pairing/finish", "{\"confirm\":\"abc\"}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + row.body);
        EXPECT_EQ(connectAs(client)->request("POST", row.path, row.body, "Content-Type: application/json\r\n").status,
                  400);
    }
    // The pairing routes take POST only.
    EXPECT_EQ(connectAs(client)->request("GET", "/v1/pairing/start").status, 403);
}

TEST_F(DevicePairing, TenFailedStartsThen429WithRetryAfter) {
    // The wrong code and the finish on another connection above failed: 8 more starts are accepted.
    const Identity client = newIdentity("guesser");
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(startPairing(*connectAs(client), client, "000-000-00" + std::to_string(i)).started.status, 200);
    }
    const tlstest::Answer limited = startPairing(*connectAs(client), client, kCode).started;
    EXPECT_EQ(limited.status, 429);
    const int retryAfter = std::atoi(limited.header("retry-after").c_str());
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, 60);
    // Again, even with the right code.
    EXPECT_EQ(startPairing(*connectAs(client), client, kCode).started.status, 429);
    EXPECT_FALSE(trusted(client.fingerprint));
}
