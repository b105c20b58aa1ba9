// A secure engine's control server from the outside: curl and OpenSSL
// clients over real TLS on loopback. Plain HTTP and clients without a
// certificate get no answer, an untrusted certificate gets 403 without the
// observer hearing of it (and a log line), a trusted one is served on every
// kind of route over one kept-alive connection, a revoked peer is refused on
// the connection it kept open, and peers stalled in the handshake do not keep
// a trusted peer waiting.
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <poll.h>

#include "ControlFixture.h"
#include "FileContents.h"
#include "ProcessFigures.h"
#include "ScratchDirectory.h"
#include "TlsPeer.h"
#include "secure/Identity.h"
#include "secure/TrustStore.h"

using namespace controltest;

namespace {

// The device's state directory, with two peers it trusts before it starts.
struct Peers {
    // Declared first, because the directories below are made inside it as the members are
    // initialised in order.
    testsupport::ScratchDirectory scratch{"secure-control"};
    std::string deviceDirectory = scratch.sub("device");
    std::string trustedDirectory = scratch.sub("trusted");
    std::string revokedDirectory = scratch.sub("revoked");
    std::string foreignDirectory = scratch.sub("foreign");
    Identity trusted, revoked, foreign;

    // Creates the three identities in their own directories, where curl later finds the
    // certificate and key files, then writes the device's pairings file. `foreign` gets an
    // identity but no pairing, which makes it the untrusted peer.
    Peers() {
        std::string error;
        trusted = loadOrCreateIdentity(trustedDirectory, error).value();
        revoked = loadOrCreateIdentity(revokedDirectory, error).value();
        foreign = loadOrCreateIdentity(foreignDirectory, error).value();
        // Written into the device's own state directory before the engine is configured with it,
        // so the engine finds both peers when it starts.
        TrustStore store(deviceDirectory + "/pairings.json");
        for (const Identity* peer : {&trusted, &revoked}) {
            Pairing pairing;
            pairing.fingerprint = peer->fingerprint;
            pairing.address = "127.0.0.1";
            pairing.pairedAt = 1;
            store.add(pairing, error);
        }
    }
};
// Made on first use, so the pairings are in place before configure hands out the directory,
// whatever the order of static initialisation. It lives until the process ends, and so do the
// directories.
Peers& peers() {
    static Peers made;
    return made;
}

class SecureEngineEnvironment : public EngineEnvironment {
protected:
    void configure(EngineConfiguration& configuration) override {
        configuration.security.stateDirectory = peers().deviceDirectory;
    }
};

// Registered while statics are initialised, because gtest must know an environment before it runs
// the tests. gtest owns the object and deletes it.
const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new SecureEngineEnvironment);

// Wraps the text for the shell. A single quote can't stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: a'b becomes 'a'\''b'. Header values with
// spaces or double quotes need nothing more.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

struct CurlRun {
    // Stays -1 when the command couldn't be started, and is also -1 when the shell was ended by a
    // signal; curl's own codes are not negative.
    int exitCode = -1;
    std::string output;
};

// Runs curl through the shell and collects its standard output. HTTP/1.1 and no proxy keep the
// exchange the same on every machine, and the 20 seconds stop a hang.
CurlRun curl(const std::vector<std::string>& arguments) {
    std::string command = std::string(CURL_EXECUTABLE) + " -s --http1.1 --max-time 20 --noproxy '*'";
    for (const auto& argument : arguments) command += " " + quote(argument);
    command += " 2>/dev/null";
    CurlRun run;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    // Appends by count, so zero bytes in the output survive. fread returns 0 at the end of the
    // output, which ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string url(const std::string& scheme, const std::string& target) {
    return scheme + "://127.0.0.1:" + std::to_string(EngineEnvironment::port) + target;
}

// Makes curl present the identity stored in `directory`. With -k it accepts the server's
// certificate unchecked, since these tests are about what the server thinks of the client.
std::vector<std::string> asPeer(const std::string& directory) {
    return {"-k", "--cert", directory + "/identity.crt", "--key", directory + "/identity.key"};
}

class SecureControl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EngineEnvironment::ready);
        // Engine and observer are shared by all tests here, so calls from an earlier one are
        // dropped first.
        EngineEnvironment::observer.clear();
    }
    RecordingObserver& observer() { return EngineEnvironment::observer; }
};

}  // namespace

TEST_F(SecureControl, PlainHttpAndClientsWithoutACertificateGetNoAnswer) {
    // -i prints the response headers, so even an error answer would put "HTTP/" in the output.
    // Looking for that text proves that there was no answer of any status.
    const CurlRun plain = curl({"-i", url("http", "/v1/device/configuration")});
    EXPECT_NE(plain.exitCode, 0);
    EXPECT_EQ(plain.output.find("HTTP/"), std::string::npos) << plain.output;

    const CurlRun anonymous = curl({"-i", "-k", url("https", "/v1/device/configuration")});
    EXPECT_NE(anonymous.exitCode, 0);
    EXPECT_EQ(anonymous.output.find("HTTP/"), std::string::npos) << anonymous.output;
    EXPECT_TRUE(observer().calls().empty());
}

TEST_F(SecureControl, AnUntrustedCertificateGets403AndTheObserverHearsNothing) {
    // The log is shared by the tests; the mark limits the count below to lines written from here
    // on.
    const std::size_t mark = logMark();
    std::vector<std::string> arguments = asPeer(peers().foreignDirectory);
    for (const char* extra : {"-w", "%{http_code}", "-o", "/dev/null", "-X", "PUT", "-d", "ring=1"})
        arguments.push_back(extra);
    arguments.push_back(url("https", "/v1/device"));
    // An upload that waits for "100 Continue" hears the refusal instead.
    arguments.push_back("--next");
    // --next resets curl's options, so the certificate and key are given again. The space before
    // the second status code is what separates the two in "403 403".
    arguments.insert(arguments.end(), {"-k", "--cert", peers().foreignDirectory + "/identity.crt", "--key",
                                       peers().foreignDirectory + "/identity.key", "-w", " %{http_code}", "-o",
                                       "/dev/null", "-H", "Expect: 100-continue", "-H",
                                       "Content-Disposition: attachment; filename=\"x.bin\"", "--data-binary",
                                       "abc", url("https", "/v1/device/file?k=v")});
    const CurlRun run = curl(arguments);
    EXPECT_EQ(run.output, "403 403");
    EXPECT_TRUE(observer().calls().empty());
    const std::string expected = "Control server refused 127.0.0.1: its certificate " + peers().foreign.fingerprint +
                                 " is not paired";
    const auto lines = messagesSince(mark, kEngineTag);
    // One line for each refused request, not one for each connection or peer.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 2) << ::testing::PrintToString(lines);
    EXPECT_TRUE(EngineEnvironment::logs.lines.waitForText("WARN Oblinor.EngineImpl: " + expected,
                                                          std::chrono::seconds(1)));
}

TEST_F(SecureControl, ATrustedCertificateIsServedOnEveryKindOfRouteOverOneConnection) {
    testsupport::ScratchDirectory files("secure-files");
    std::string upload(3 * 1024 * 1024 + 5, '\0');
    // The first term alone repeats every 256 bytes, so pieces swapped or shifted by that much
    // would go unnoticed. The second changes the pattern every 977 bytes: byte 0 is 0, while byte
    // 1024 is (1024 * 31 + 1) & 0xff = 1.
    for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
    const std::string source = files.path + "/source.bin";
    std::ofstream(source, std::ios::binary) << upload;
    const std::string stored = files.sub("stored");
    observer().receiveDirectory = stored;
    // The download serves the very file the upload stores, so the upload must come first in the
    // list of transfers.
    observer().servedPath = stored + "/up.bin";

    const std::vector<std::string> as = asPeer(peers().trustedDirectory);
    std::vector<std::string> arguments;
    // Appends one request to a single curl command line. Only within one curl process can the
    // requests share a connection, and each needs its own certificate options because --next
    // clears them.
    auto transfer = [&](std::vector<std::string> options, const std::string& target, const std::string& output) {
        if (!arguments.empty()) arguments.push_back("--next");
        arguments.insert(arguments.end(), as.begin(), as.end());
        // num_connects is the number of new connections a transfer made: 1 for the first and 0 for
        // those that reused it.
        arguments.insert(arguments.end(), {"-w", "%{http_code} %{num_connects}\n", "-o", output});
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(url("https", target));
    };
    transfer({}, "/v1/device/configuration", files.path + "/configuration.json");
    transfer({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", "{\"volume\":7}"},
             "/v1/microphone/configuration", "/dev/null");
    transfer({"-X", "POST", "-H", "Content-Type: application/octet-stream", "-H",
              "Content-Disposition: attachment; filename=\"up.bin\"", "--data-binary", "@" + source},
             "/v1/device/file?k=v", "/dev/null");
    transfer({}, "/v1/device/file?k=v", files.path + "/downloaded.bin");
    const CurlRun run = curl(arguments);
    EXPECT_EQ(run.exitCode, 0);
    // One connection made, three requests more on it.
    EXPECT_EQ(run.output, "200 1\n200 0\n200 0\n200 0\n");

    EXPECT_EQ(testsupport::readFile(files.path + "/configuration.json"),
              "{\"mac\":\"\",\"serial_number\":\"\",\"type\":\"\",\"version\":\"\"}");
    EXPECT_EQ(testsupport::readFile(stored + "/up.bin"), upload);
    EXPECT_EQ(testsupport::readFile(files.path + "/downloaded.bin"), upload);
    const std::string from = "|127.0.0.1|";
    EXPECT_EQ(observer().calls(), (std::vector<std::string>{
                                      "onGetDeviceConfiguration" + from,
                                      "onSetMicrophoneConfiguration" + from + "1,7",
                                      "onReceiveDeviceFile" + from + "k=v up.bin " + std::to_string(upload.size()),
                                      "onReceiveDeviceFileStatus|up.bin|0",
                                      "onGetDeviceFile" + from + "k=v",
                                  }));
    // The observer outlives this test, while the directory with the served file is removed at its
    // end.
    observer().servedPath.clear();
}

// A handshake costs far more than a request: a kept-alive secure connection
// serves many requests, not the plain protocol's five.
TEST_F(SecureControl, AKeptAliveConnectionServesManyRequests) {
    tlstest::TlsPeer peer(testsupport::connectTo(EngineEnvironment::port), &peers().trusted);
    ASSERT_TRUE(peer.handshaken());
    for (int i = 0; i < 20; ++i) {
        // A fatal assertion, so the loop stops at the first request that isn't served and names
        // it.
        ASSERT_EQ(peer.request("GET", "/v1/speaker/configuration").status, 200) << "request " << i;
    }
}

TEST_F(SecureControl, ARevokedPeerIsRefusedOnTheConnectionItKeptOpen) {
    tlstest::TlsPeer peer(testsupport::connectTo(EngineEnvironment::port), &peers().revoked);
    ASSERT_TRUE(peer.handshaken());
    EXPECT_EQ(peer.request("GET", "/v1/speaker/configuration").status, 200);
    // Lasts for the rest of the process, which is why this test has a peer of its own: revoking
    // `trusted` would break the tests that run after it.
    ASSERT_EQ(Engine::instance()->revokePairing(peers().revoked.fingerprint), 0);
    const tlstest::Answer refused = peer.request("GET", "/v1/speaker/configuration");
    EXPECT_EQ(refused.status, 403);
    // One call from before the revocation; the refused request never reached the observer.
    EXPECT_EQ(observer().calls(), std::vector<std::string>{"onGetSpeakerConfiguration|127.0.0.1|"});
    // A new connection of that peer fares no better.
    tlstest::TlsPeer again(testsupport::connectTo(EngineEnvironment::port), &peers().revoked);
    EXPECT_EQ(again.request("GET", "/v1/speaker/configuration").status, 403);
}

TEST_F(SecureControl, PeersStalledInTheHandshakeDoNotKeepATrustedPeerWaiting) {
    const long threadsBefore = testsupport::procStatus(::getpid(), "Threads");
    const std::string hello = tlstest::clientHello();
    std::vector<int> stalled;
    std::vector<pollfd> answered;  // those that sent a whole ClientHello hear the server's first flight
    // Each round leaves one silent connection, one with half a ClientHello and one with a whole
    // one, so 70 rounds hold 210 handshakes at three different points.
    for (int i = 0; i < 70; ++i) {
        stalled.push_back(testsupport::connectTo(EngineEnvironment::port));
        stalled.push_back(testsupport::connectTo(EngineEnvironment::port));
        testsupport::sendAll(stalled.back(), hello.substr(0, hello.size() / 2));
        stalled.push_back(testsupport::connectTo(EngineEnvironment::port));
        testsupport::sendAll(stalled.back(), hello);
        answered.push_back({stalled.back(), POLLIN, 0});
    }
    // Every whole ClientHello was answered: the handshakes are all under way.
    for (pollfd& entry : answered) ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    // No thread was started for them (a worker that retired meanwhile makes fewer).
    const long threadsWhileStalled = testsupport::procStatus(::getpid(), "Threads");
    // Compared with the count from before the connections were made; a thread for each would have
    // added 210.
    EXPECT_LE(threadsWhileStalled, threadsBefore);
    std::cout << "threads before " << threadsBefore << ", with " << stalled.size() << " handshakes stalled "
              << threadsWhileStalled << "\n";

    // Served while the others are still open, which shows that a stalled handshake doesn't hold up
    // a new connection or its requests.
    tlstest::TlsPeer peer(testsupport::connectTo(EngineEnvironment::port), &peers().trusted);
    ASSERT_TRUE(peer.handshaken());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peer.request("GET", "/v1/microphone/configuration").status, 200);
    std::size_t open = 0;
    for (int sock : stalled) {
        char byte;
        // Looks at the socket without waiting and without taking data out. A positive result is
        // unread data, "would block" is an open but quiet connection, and 0 means the server
        // closed it.
        const ssize_t n = ::recv(sock, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (sock >= 0 && (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))) ++open;
    }
    // All are still open, so the trusted peer was served alongside them and not because they had
    // been dropped.
    EXPECT_EQ(open, stalled.size());
    for (int sock : stalled) ::close(sock);
}
