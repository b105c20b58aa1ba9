// ConnectionScheduler over TLS as a unit: a ControlHttpServer in secure mode
// with routes of the test's own, over socketpair(), and real OpenSSL clients.
// The handshake in the watcher (a stalled or plaintext peer never reaches a
// worker), reads and writes through SSL (large bodies both ways, pipelined
// requests, headers larger than the read-ahead), the connection's peer
// fingerprint and channel binding, close_notify, and the per-request trust
// check (an untrusted or revoked peer gets 403 before any route runs).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDirectory.h"
#include "TlsPeer.h"
#include "LoopbackSockets.h"
#include "control/ConnectionScheduler.h"
#include "control/ControlHttpServer.h"
#include "secure/Hex.h"
#include "secure/SecureMode.h"

namespace {

using namespace Oblinor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tlstest::TlsPeer;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = 10s) {
    const auto deadline = Clock::now() + within;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

using testsupport::sendAll;

// Everything the scheduler's end sends until it closes (or `within` passes: then `closed` is false).
struct Raw {
    std::string text;
    bool closed = false;
};
Raw readUntilClosed(int sock, std::chrono::milliseconds within) {
    Raw raw;
    const auto deadline = Clock::now() + within;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return raw;
        pollfd entry{sock, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return raw;
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) {
            raw.closed = true;
            return raw;
        }
        raw.text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool closedNow(int sock) {
    char byte = 0;
    const ssize_t n = ::recv(sock, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// FNV-1a, to compare large bodies by a checksum.
uint64_t checksum(std::string_view data, uint64_t hash = 1469598103934665603ull) {
    for (unsigned char c : data) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return text;
}

class TlsScheduler : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        SecurityConfiguration configuration;
        configuration.stateDirectory = scratch.sub("device");
        device = SecureMode::open(configuration, error);
        ASSERT_NE(device, nullptr) << error;
        trusted = loadOrCreateIdentity(scratch.sub("trusted"), error).value();
        foreign = loadOrCreateIdentity(scratch.sub("foreign"), error).value();
        Pairing pairing;
        pairing.fingerprint = trusted.fingerprint;
        pairing.address = "test";
        ASSERT_TRUE(device->trust().add(pairing, error)) << error;

        server = std::make_unique<ControlHttpServer>(device);
        server->Get("/who", [this](const httplib::Request&, httplib::Response& response) {
            ++routeCalls;
            Connection* connection = currentConnection();
            response.set_content(connection->peerFingerprint() + " " + toHex(connection->pairingChannelBinding()),
                                 "text/plain");
        });
        server->Get("/big", [this](const httplib::Request& request, httplib::Response& response) {
            ++routeCalls;
            response.set_content(pattern(std::stoul(request.get_param_value("n"))), "application/octet-stream");
        });
        server->Post("/echo", [this](const httplib::Request& request, httplib::Response& response) {
            ++routeCalls;
            response.set_content(std::to_string(request.body.size()), "text/plain");
        });
        // The upload route's path: its body streams through the connection's large read-ahead.
        server->Post("/v1/device/file", [this](const httplib::Request&, httplib::Response& response,
                                               const httplib::ContentReader& reader) {
            ++routeCalls;
            uint64_t hash = 1469598103934665603ull;
            std::size_t size = 0;
            reader([&](const char* data, std::size_t n) {
                hash = checksum(std::string_view(data, n), hash);
                size += n;
                return true;
            });
            response.set_content(std::to_string(size) + " " + std::to_string(hash), "text/plain");
        });
        ConnectionSettings settings = server->connectionSettings();
        settings.keepAliveMaxCount = 100;
        start(settings);
    }
    void TearDown() override {
        if (scheduler) scheduler->shutdown();
        scheduler.reset();
        server.reset();
    }
    void start(const ConnectionSettings& settings) {
        if (scheduler) scheduler->shutdown();
        scheduler = server->makeScheduler(settings);
    }
    // Our end of a new connection the scheduler serves.
    int connect() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
        scheduler->adopt(ends[0]);
        return ends[1];
    }

    testsupport::ScratchDirectory scratch{"tls-scheduler"};
    std::shared_ptr<SecureMode> device;
    Identity trusted;
    Identity foreign;
    std::atomic<int> routeCalls{0};
    std::unique_ptr<ControlHttpServer> server;
    std::unique_ptr<ConnectionScheduler> scheduler;
};

TEST_F(TlsScheduler, ServesATrustedPeerOverOneConnectionThroughSsl) {
    TlsPeer peer(connect(), &trusted);
    ASSERT_TRUE(peer.handshaken());
    EXPECT_EQ(peer.serverFingerprint(), device->identity().fingerprint);

    // The route sees the client's certificate and the same channel binding as the client.
    const tlstest::Answer who = peer.request("GET", "/who");
    ASSERT_EQ(who.status, 200);
    ASSERT_EQ(peer.channelBinding().size(), 32u);
    EXPECT_EQ(who.body, trusted.fingerprint + " " + toHex(peer.channelBinding()));

    // 3 MiB up, in one write (records larger than the read-ahead's pieces).
    const std::string upload = pattern(3 * 1024 * 1024 + 17);
    const tlstest::Answer stored = peer.request("POST", "/v1/device/file", upload);
    ASSERT_EQ(stored.status, 200);
    EXPECT_EQ(stored.body, std::to_string(upload.size()) + " " + std::to_string(checksum(upload)));

    // 5 MB down through a socket buffer far smaller: SSL_write is cut short and resumed.
    const tlstest::Answer big = peer.request("GET", "/big?n=5000000");
    ASSERT_EQ(big.status, 200);
    EXPECT_EQ(big.body.size(), 5000000u);
    EXPECT_EQ(checksum(big.body), checksum(pattern(5000000)));

    // Two requests in one TLS record: the second is held by OpenSSL, not by the socket.
    ASSERT_TRUE(peer.send("GET /who HTTP/1.1\r\nHost: d\r\n\r\nGET /big?n=10 HTTP/1.1\r\nHost: d\r\n\r\n"));
    const auto first = peer.receive();
    const auto second = peer.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, pattern(10));

    // Headers larger than the first read-ahead, in one record.
    std::string pad;
    for (char name = 'a'; name < 'd'; ++name)
        pad += std::string("X-Pad-") + name + ": " + std::string(3000, 'p') + "\r\n";
    const tlstest::Answer padded = peer.request("GET", "/who", "", pad);
    EXPECT_EQ(padded.status, 200);

    // A body that comes after its headers, in one record with the next
    // request, on a new connection (its read-ahead is at its smallest): the
    // worker reads the body in pieces, partly straight into the library's
    // buffer, and what follows stays with OpenSSL when the answer is out
    // (the worker must take it: no poll would see it).
    TlsPeer fresh(connect(), &trusted);
    ASSERT_TRUE(fresh.send("POST /echo HTTP/1.1\r\nHost: d\r\nContent-Length: 10000\r\n\r\n"));
    std::this_thread::sleep_for(50ms);  // the worker waits for the body by now
    const std::string next = "GET /big?n=3 HTTP/1.1\r\nHost: d\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n";
    ASSERT_TRUE(fresh.send(std::string(10000, 'e') + next));
    const auto echoed = fresh.receive();
    const auto afterEcho = fresh.receive();
    ASSERT_TRUE(echoed && afterEcho);
    EXPECT_EQ(echoed->body, "10000");
    EXPECT_EQ(afterEcho->body, pattern(3));

    // A long body read straight into the library's buffer, and the next
    // request right behind it in the same flight: OpenSSL keeps those bytes,
    // and they are still the next request's.
    const std::string pumped = pattern(2 * 1024 * 1024 + 5);
    ASSERT_TRUE(peer.send("POST /v1/device/file HTTP/1.1\r\nHost: d\r\nContent-Length: " +
                          std::to_string(pumped.size()) + "\r\n\r\n" + pumped + "GET /big?n=7 HTTP/1.1\r\nHost: d\r\n\r\n"));
    const auto storedPumped = peer.receive();
    const auto behindIt = peer.receive();
    ASSERT_TRUE(storedPumped && behindIt);
    EXPECT_EQ(storedPumped->body, std::to_string(pumped.size()) + " " + std::to_string(checksum(pumped)));
    EXPECT_EQ(behindIt->body, pattern(7));

    // The last answer is followed by close_notify.
    const tlstest::Answer last = peer.request("GET", "/who", "", "Connection: close\r\n");
    EXPECT_EQ(last.status, 200);
    EXPECT_TRUE(peer.closedCleanly());
    EXPECT_EQ(routeCalls.load(), 11);
}

TEST_F(TlsScheduler, APeerThatStopsReadingALongAnswerIsDroppedAtTheWriteTimeOut) {
    ConnectionSettings settings = server->connectionSettings();
    settings.writeTimeout = 500ms;
    settings.keepAliveMaxCount = 100;
    start(settings);
    TlsPeer peer(connect(), &trusted);
    ASSERT_TRUE(peer.handshaken());
    // 50 MB that the peer never reads: the answer stops in what is gathered and in the socket.
    ASSERT_TRUE(peer.send("GET /big?n=50000000 HTTP/1.1\r\nHost: d\r\n\r\n"));
    EXPECT_TRUE(eventually([&] { return scheduler->connectionCount() == 0; }));
    TlsPeer next(connect(), &trusted);
    EXPECT_EQ(next.request("GET", "/who").status, 200);
}

TEST_F(TlsScheduler, RefusesUntrustedAndRevokedPeersBeforeAnyRoute) {
    TlsPeer stranger(connect(), &foreign);
    ASSERT_TRUE(stranger.handshaken());
    const tlstest::Answer refused = stranger.request("GET", "/who");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{}");
    // A refused upload's body stays unread: the connection closes after the answer.
    const tlstest::Answer upload = stranger.request("POST", "/v1/device/file", std::string(100000, 'x'));
    EXPECT_EQ(upload.status, 403);
    EXPECT_EQ(upload.header("connection"), "close");
    EXPECT_FALSE(stranger.receive().has_value());
    EXPECT_EQ(routeCalls.load(), 0);

    TlsPeer friendly(connect(), &trusted);
    EXPECT_EQ(friendly.request("GET", "/who").status, 200);
    std::string error;
    ASSERT_TRUE(device->trust().revoke(trusted.fingerprint, error)) << error;
    // Same connection, kept alive: the next request is checked again.
    EXPECT_EQ(friendly.request("GET", "/who").status, 403);
    EXPECT_EQ(routeCalls.load(), 1);
}

TEST_F(TlsScheduler, ClosesPlaintextAndCertificateLessPeersWithoutAWorker) {
    const int plain = connect();
    ASSERT_TRUE(sendAll(plain, "GET /who HTTP/1.1\r\nHost: d\r\n\r\n"));
    const Raw raw = readUntilClosed(plain, 10s);
    EXPECT_TRUE(raw.closed);
    EXPECT_EQ(raw.text.find("HTTP/"), std::string::npos);
    ::close(plain);

    TlsPeer anonymous(connect(), nullptr);
    EXPECT_EQ(anonymous.request("GET", "/who").status, -1);

    EXPECT_TRUE(eventually([&] { return scheduler->connectionCount() == 0; }));
    EXPECT_EQ(scheduler->workerCount(), 0u);
    EXPECT_EQ(routeCalls.load(), 0);
}

// Peers that connect and send nothing, half a ClientHello, or a whole one
// (and then never their Finished) wait in the watcher, not on workers.
std::vector<int> stallInHandshake(const std::function<int()>& connect, std::size_t each) {
    const std::string hello = tlstest::clientHello();
    std::vector<int> stalled;
    for (std::size_t i = 0; i < each; ++i) {
        stalled.push_back(connect());
        stalled.push_back(connect());
        sendAll(stalled.back(), std::string_view(hello).substr(0, hello.size() / 2));
        stalled.push_back(connect());
        sendAll(stalled.back(), hello);
    }
    return stalled;
}

TEST_F(TlsScheduler, PeersStalledInTheHandshakeHoldNoWorker) {
    const std::vector<int> stalled = stallInHandshake([this] { return connect(); }, 67);  // 201 peers
    ASSERT_TRUE(eventually([&] { return scheduler->parkedCount() == stalled.size(); }));
    const std::size_t workersWhileStalled = scheduler->workerCount();
    EXPECT_EQ(workersWhileStalled, 0u);

    // A trusted peer is served while they all stay open.
    TlsPeer peer(connect(), &trusted);
    ASSERT_TRUE(peer.handshaken());
    EXPECT_EQ(peer.request("GET", "/who").status, 200);
    EXPECT_EQ(peer.request("GET", "/big?n=100").status, 200);
    const std::size_t workersAfter = scheduler->workerCount();
    EXPECT_LE(workersAfter, 1u);
    std::size_t open = 0;
    for (int sock : stalled) open += closedNow(sock) ? 0 : 1;
    EXPECT_EQ(open, stalled.size());
    std::cout << "stalled handshakes: " << stalled.size() << " open, parked " << scheduler->parkedCount()
              << ", workers while stalled " << workersWhileStalled << ", after serving a trusted peer "
              << workersAfter << "\n";
    for (int sock : stalled) ::close(sock);
}

TEST_F(TlsScheduler, TheHeaderDeadlineEndsAStalledHandshake) {
    ConnectionSettings settings = server->connectionSettings();
    settings.headerDeadline = 300ms;
    start(settings);
    const std::vector<int> stalled = stallInHandshake([this] { return connect(); }, 5);
    for (int sock : stalled) {
        EXPECT_TRUE(readUntilClosed(sock, 10s).closed);
        ::close(sock);
    }
    EXPECT_TRUE(eventually([&] { return scheduler->connectionCount() == 0; }));
    EXPECT_EQ(scheduler->workerCount(), 0u);
}

}  // namespace
