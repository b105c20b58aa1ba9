// RTSP over TLS (rtsps://) between our server and client on loopback, each
// under an identity made by the openssl tool: the stream plays only when each
// side trusts the other's certificate fingerprint (SHA-256 of the DER); a
// client whose certificate the server does not trust, a client that refuses
// the server's certificate and clients without TLS (ours, ffprobe) get no
// frames.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "LogCapture.h"
#include "MediaSupport.h"
#include "Quarnel/Logger.h"
#include "ScratchDirectory.h"
#include "engine/TaskQueue.h"
#include "media/RtspClientImpl.h"
#include "media/RtspServerImpl.h"

using namespace mediatest;

namespace {

// Builds a TLS server with a freshly made identity for each test and lets various clients try to
// reach its stream. Key and certificate files made by openssl are read into Identity, and tlsOf
// turns that into the settings a server or client takes, including the callback that decides on a
// peer's fingerprint. The fixture shares a trust flag with the server's callback, so a test can
// withdraw trust while a client is connected. Outcomes are read from three places: the client's
// recorder, the server's count of video starts, and the captured log lines.
struct Identity {
    std::string certificate;
    std::string key;
    std::string fingerprint;
};

// A self-signed P-256 certificate and its PKCS#8 key, and its fingerprint as
// the openssl tool computes it.
Identity makeIdentity(const testsupport::ScratchDirectory& dir, const std::string& name) {
    const std::string key = dir.path + "/" + name + ".key";
    const std::string cert = dir.path + "/" + name + ".crt";
    // -nodes leaves the key file unencrypted, so its text can be handed on without a passphrase.
    const CommandResult made = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                          "-sha256 -days 2 -subj /CN=" + name + " -keyout " + key + " -out " + cert);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this function
    // returns an Identity.
    EXPECT_EQ(0, made.status) << made.output;
    const CommandResult digest =
        runCommand("openssl x509 -in " + cert + " -outform der | openssl dgst -sha256 -r | cut -d' ' -f1");
    // With -r the digest comes first on the line and cut keeps that field; taking 64 characters
    // also drops the newline. SHA-256 is 32 bytes, hence 64 hex digits.
    Identity identity{readFile(cert), readFile(key), digest.output.substr(0, 64)};
    EXPECT_EQ(64u, identity.fingerprint.size()) << digest.output;
    return identity;
}

Quarnel::TlsIdentity tlsOf(const Identity& identity, std::vector<std::string> trusted) {
    Quarnel::TlsIdentity tls;
    tls.certificatePem = identity.certificate;
    tls.privateKeyPem = identity.key;
    // The list is captured by copy, because the callback is used long after this call has
    // returned. An empty list trusts nobody.
    tls.trustPeer = [trusted](const std::string& fingerprint) {
        for (const auto& one : trusted)
            if (one == fingerprint) return true;
        return false;
    };
    return tls;
}

class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the server exists, so its first lines are captured too. It refers to
        // the fixture, which is why TearDown has to remove it.
        Quarnel::ILogger::instance()->setOutputCallback([this](const std::string& line) { lines.add(line); });
        serverIdentity = makeIdentity(dir, "server");
        clientIdentity = makeIdentity(dir, "client");
        strangerIdentity = makeIdentity(dir, "stranger");
        ASSERT_NE(serverIdentity.fingerprint, clientIdentity.fingerprint);
        // The server trusts the client only, while clientTrusted says so.
        Quarnel::TlsIdentity serverTls = tlsOf(serverIdentity, {});
        // Replaces the callback made from the empty list. It holds its own copy of the fingerprint
        // and a share of the flag, and reads the flag anew on each call, so a later store(false)
        // changes the answer for the same certificate.
        serverTls.trustPeer = [client = clientIdentity.fingerprint, trusted = clientTrusted](const std::string& peer) {
            return peer == client && trusted->load();
        };
        server = std::make_unique<Oblinor::RtspServerImpl>("lo", serverTls);
        Oblinor::VideoStreamConfiguration video;
        video.width = 640;
        video.height = 480;
        ASSERT_EQ(0, server->start("secure", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
        ASSERT_EQ(0, server->getUrl(url));
        pusher = std::make_unique<Pusher>(server.get(),
                                          splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"),
                                          "H264", 30);
        // Set before the observer is added, so the recorder already has its pusher when the first
        // event comes.
        events.pusher = pusher.get();
        server->addObserver(&events);
    }
    // The order matters: the observer goes first because events still points to the pusher, then
    // the pusher because it works on the server, then the server, and last the log callback, as
    // stopping may still log. googletest calls this even when SetUp failed fatally, so the server
    // may be null.
    void TearDown() override {
        if (server) server->addObserver(nullptr);
        pusher.reset();
        if (server) server->stop();
        Quarnel::ILogger::instance()->setOutputCallback(nullptr);
    }

    testsupport::ScratchDirectory dir{"tls"};
    testsupport::LineRecorder lines;
    Identity serverIdentity, clientIdentity, strangerIdentity;
    // Shared and atomic: the server's callback keeps a share of it, and the test changes it while
    // the server is running.
    std::shared_ptr<std::atomic<bool>> clientTrusted = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<Oblinor::RtspServerImpl> server;
    std::unique_ptr<Pusher> pusher;
    ServerRecorder events;
    std::string url;
    std::shared_ptr<Oblinor::TaskQueue> queue = std::make_shared<Oblinor::TaskQueue>();
};

TEST_F(Tls, PlaysOnlyWhenBothSidesTrustEachOther) {
    ASSERT_EQ(0u, url.rfind("rtsps://127.0.0.1:", 0)) << url;
    const std::string plainUrl = "rtsp://" + url.substr(8);

    struct Case {
        const char* name;
        const Identity* client;         // null: no TLS
        bool clientTrustsServer;
        bool plays;
        const char* refusalLine;        // a log line that names the refused certificate, or null
    };
    // The two refusal rows break trust on one side each, so a failure shows which side's check did
    // not hold. The playing row comes first, and the later ones must leave the start count at 1.
    const Case cases[] = {
        {"trusted both ways", &clientIdentity, true, true, nullptr},
        {"client not trusted by the server", &strangerIdentity, true, false, "refused a TLS peer: its certificate "},
        {"server not trusted by the client", &clientIdentity, false, false, "refused the server of "},
        {"plain client", nullptr, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a refusal logged for an earlier row could satisfy this one.
        lines.clear();
        // Left empty for the plain client, which then runs without TLS.
        std::optional<Quarnel::TlsIdentity> tls;
        if (c.client)
            tls = tlsOf(*c.client, c.clientTrustsServer ? std::vector<std::string>{serverIdentity.fingerprint}
                                                        : std::vector<std::string>{});
        auto client = std::make_shared<Oblinor::RtspClientImpl>(queue, tls);
        ClientRecorder frames;
        client->addObserver(&frames);
        // flag false (UDP) on purpose: with TLS the media goes inside the connection anyway.
        ASSERT_EQ(0, client->start(c.client ? url : plainUrl, false));
        if (c.plays) {
            EXPECT_TRUE(waitFor([&] { return frames.videoCount() >= 10; }, milliseconds(10000)));
            EXPECT_TRUE(frames.connected());
            EXPECT_EQ("H264", frames.videoCodec);
            EXPECT_EQ(1, events.videoStarts.load());
        } else {
            EXPECT_TRUE(waitFor([&] { return !frames.firstError().empty(); }, milliseconds(15000)));
            EXPECT_EQ(0u, frames.videoCount());
            EXPECT_FALSE(frames.connected());
        }
        if (c.refusalLine) {
            // The side that refuses names the other's certificate. If the client trusts the
            // server, the server was the one to refuse, and the line must hold the client's
            // fingerprint; otherwise it must hold the server's.
            const std::string refused =
                c.clientTrustsServer ? c.client->fingerprint : serverIdentity.fingerprint;
            EXPECT_TRUE(lines.waitForText(std::string(c.refusalLine), milliseconds(2000)));
            bool named = false;
            // Message and fingerprint have to be in the same line; found in two separate lines
            // they would not show which peer was refused.
            for (const auto& line : lines.snapshot())
                named = named || (line.find(c.refusalLine) != std::string::npos &&
                                  line.find(refused) != std::string::npos);
            EXPECT_TRUE(named) << "no line names " << refused;
        }
        // The plain client also has clientTrustsServer false but never judges a certificate, so it
        // is left out here.
        if (!c.clientTrustsServer && c.client) {
            EXPECT_EQ("The server's certificate is not trusted.", frames.firstError());
        }
        client->stop();
        // The recorder is declared after the client and so destroyed before it; the client must
        // not keep a pointer to it.
        client->addObserver(nullptr);
    }
    // Only the trusted client was served.
    EXPECT_EQ(1, events.videoStarts.load());
}

TEST_F(Tls, APeerNoLongerTrustedWhileItWatchesIsCutOff) {
    auto client = std::make_shared<Oblinor::RtspClientImpl>(queue, tlsOf(clientIdentity, {serverIdentity.fingerprint}));
    ClientRecorder frames;
    client->addObserver(&frames);
    ASSERT_EQ(0, client->start(url, true));
    ASSERT_TRUE(waitFor([&] { return frames.videoCount() >= 10; }, milliseconds(10000)));

    // Its pairing is revoked: the server closes its connection, naming its certificate.
    clientTrusted->store(false);
    EXPECT_TRUE(lines.waitForText("its certificate " + clientIdentity.fingerprint + " is no longer trusted",
                                  milliseconds(10000)));
    std::this_thread::sleep_for(milliseconds(500));  // what was in flight has arrived
    const std::size_t before = frames.videoCount();
    // At the pusher's 30 frames per second, a connection still open would add about 45 frames in
    // this time, so an unchanged count means the stream was cut.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(before, frames.videoCount()) << "frames still arrive after the revocation";
    client->stop();
    client->addObserver(nullptr);
}

TEST_F(Tls, PlayersWithoutOurCertificateGetNothing) {
    // ffprobe speaking plain RTSP to the TLS port, and over TLS without a
    // client certificate: neither learns the stream.
    for (const std::string& target : {"rtsp://" + url.substr(8), url}) {
        SCOPED_TRACE(target);
        const CommandResult probe = runCommand(
            "ffprobe -v error -rtsp_transport tcp -timeout 5000000 -show_streams '" + target + "'", 20);
        EXPECT_NE(0, probe.status) << probe.output;
        EXPECT_EQ(std::string::npos, probe.output.find("codec_name=h264")) << probe.output;
    }
    // Neither attempt may even have started the video, which would mean the server had counted it
    // as a viewer.
    EXPECT_EQ(0, events.videoStarts.load());
}

TEST_F(Tls, ClientRefusesAPlainUrlWithAnIdentity) {
    auto client = std::make_shared<Oblinor::RtspClientImpl>(queue, tlsOf(clientIdentity, {serverIdentity.fingerprint}));
    // The refusal is immediate: the return value and the log line are both checked without
    // waiting, and no observer is needed.
    EXPECT_EQ(-1, client->start("rtsp://" + url.substr(8), true));
    EXPECT_TRUE(lines.hasMessage("Quarnel.RtspClientSession",
                                 "start refused: \"rtsp://" + url.substr(8) + "\" is not an rtsps:// URL"));
}

}  // namespace
