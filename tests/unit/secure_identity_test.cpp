// The secure mode's identity and trusted peers as files in the state
// directory, and the TLS contexts made from them, through a real handshake
// over a socket pair.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "secure/Identity.h"
#include "secure/SecureMode.h"
#include "secure/StateFiles.h"
#include "secure/TlsContext.h"
#include "secure/TrustStore.h"
#include "ScratchDirectory.h"

using namespace Oblinor;
using testsupport::ScratchDirectory;

namespace {

// Creates identities and trust stores in scratch directories and checks both the returned values
// and the files behind them: contents, permissions and what a later load makes of them. An
// identity is a certificate with its private key, known to others by the certificate's
// fingerprint, and the trust store keeps the fingerprints of paired peers. The TLS test joins
// these parts, building contexts from two identities and comparing what each end of a handshake
// learns about the other. Scratch directories keep the tests independent of each other.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. If
    // stat() fails, the zeroed struct gives mode 0, which matches none of the expected modes.
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask drops the file type bits, so the result compares directly with values such as 0600.
    return status.st_mode & 0777;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 64 digits spell 32 bytes. Only lower case passes, because fingerprints are compared as plain
// text and "AB" would differ from "ab".
bool isHexFingerprint(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(SecureIdentity, MadeOnceKeptPrivateAndReused) {
    ScratchDirectory scratch("identity");
    // Neither `state` nor `sub` exists yet, so the call has to create the whole path. The mode is
    // checked on the innermost directory.
    const std::string state = scratch.path + "/state/sub";
    std::string error;
    std::optional<Identity> first = loadOrCreateIdentity(state, error);
    ASSERT_TRUE(first) << error;
    EXPECT_TRUE(isHexFingerprint(first->fingerprint)) << first->fingerprint;
    // The fingerprint can be worked out from the certificate alone, which is all that a peer gets
    // to see.
    EXPECT_EQ(fingerprintOfPem(first->certificatePem), first->fingerprint);
    EXPECT_EQ(modeOf(state), 0700u);
    EXPECT_EQ(modeOf(state + "/identity.key"), 0600u);
    EXPECT_EQ(modeOf(state + "/identity.crt"), 0600u);
    EXPECT_EQ(readFile(state + "/identity.key"), first->privateKeyPem);

    // The second call must load the files. A newly made certificate would have a different
    // fingerprint, and peers that trust the old one would no longer recognise this side.
    std::optional<Identity> again = loadOrCreateIdentity(state, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->fingerprint, first->fingerprint);

    // Another directory gives another identity, so the fingerprint is not fixed or derived from
    // the machine.
    std::optional<Identity> other = loadOrCreateIdentity(scratch.path + "/other", error);
    ASSERT_TRUE(other) << error;
    EXPECT_NE(other->fingerprint, first->fingerprint);
}

TEST(SecureIdentity, DamagedOrHalfIdentityIsReportedNotReplaced) {
    ScratchDirectory scratch("damaged");
    std::string error;
    ASSERT_TRUE(loadOrCreateIdentity(scratch.path, error)) << error;
    const std::string key = readFile(scratch.path + "/identity.key");

    // A key of another identity beside the certificate.
    ScratchDirectory foreign("foreign");
    ASSERT_TRUE(loadOrCreateIdentity(foreign.path, error)) << error;
    // Both files are now well formed but belong to different identities, which shows only when key
    // and certificate are checked against each other. Without overwrite_existing the copy would
    // fail on the file already there.
    std::filesystem::copy_file(foreign.path + "/identity.key", scratch.path + "/identity.key",
                               std::filesystem::copy_options::overwrite_existing);
    // Emptied so that the text searched below can only come from the next call.
    error.clear();
    EXPECT_FALSE(loadOrCreateIdentity(scratch.path, error));
    EXPECT_NE(error.find("does not match"), std::string::npos) << error;

    // The certificate alone.
    std::filesystem::remove(scratch.path + "/identity.key");
    error.clear();
    EXPECT_FALSE(loadOrCreateIdentity(scratch.path, error));
    EXPECT_NE(error.find("incomplete"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(scratch.path + "/identity.key")) << "a new key was made over the old identity";
}

TEST(SecureIdentity, FileThatOthersMayReadIsMadePrivate) {
    ScratchDirectory scratch("lax");
    std::string error;
    ASSERT_TRUE(loadOrCreateIdentity(scratch.path, error)) << error;
    ::chmod((scratch.path + "/identity.key").c_str(), 0644);
    // A key file opened up to others does not make the load fail: it succeeds and narrows the mode
    // back to 0600.
    ASSERT_TRUE(loadOrCreateIdentity(scratch.path, error)) << error;
    EXPECT_EQ(modeOf(scratch.path + "/identity.key"), 0600u);
}

TEST(TrustStoreFile, AddRenewRevokeSurviveReload) {
    ScratchDirectory scratch("trust");
    const std::string path = scratch.path + "/pairings.json";
    // Both have the form of a fingerprint, 64 hex digits, which add() requires.
    const std::string a(64, 'a'), b(64, 'b');
    std::string error;
    {
        // The block ends this store's life, so what the next one knows can only come from the
        // file.
        TrustStore store(path);
        ASSERT_TRUE(store.load(error)) << error;  // no file yet: empty
        EXPECT_TRUE(store.list().empty());
        ASSERT_TRUE(store.add({a, "127.0.0.1:9898", 100}, error)) << error;
        ASSERT_TRUE(store.add({b, "127.0.0.2", 200}, error)) << error;
        ASSERT_TRUE(store.add({a, "127.0.0.3:9898", 300}, error)) << error;  // renewed, not doubled
        EXPECT_FALSE(store.add({"not-a-fingerprint", "", 0}, error));
        EXPECT_TRUE(store.trusts(a));
        EXPECT_EQ(modeOf(path), 0600u);
    }
    TrustStore reloaded(path);
    ASSERT_TRUE(reloaded.load(error)) << error;
    ASSERT_EQ(reloaded.list().size(), 2u);
    // The renewed entry moved to the end: a, b became b, a. Its address and time are those of the
    // last add(), and the refused entry left no trace.
    EXPECT_EQ(reloaded.list()[0].fingerprint, b);
    EXPECT_EQ(reloaded.list()[1].address, "127.0.0.3:9898");
    EXPECT_EQ(reloaded.list()[1].pairedAt, 300);
    EXPECT_TRUE(reloaded.revoke(a, error)) << error;
    EXPECT_FALSE(reloaded.trusts(a));
    // Revoking a fingerprint that is no longer listed returns false, which tells the caller that
    // nothing was removed.
    EXPECT_FALSE(reloaded.revoke(a, error));
    // A fresh store shows that the revocation was written to the file and not just applied in
    // memory.
    TrustStore third(path);
    ASSERT_TRUE(third.load(error)) << error;
    EXPECT_EQ(third.list().size(), 1u);

    // The temporary stream truncates the file and closes it before the load. Damaged content has
    // to be reported as a failure, since an empty list would look like a device with no pairings.
    std::ofstream(path) << "{ broken";
    TrustStore broken(path);
    EXPECT_FALSE(broken.load(error));
}

// Two stores on one file stand for two processes (a running device and
// `oblinor pairings --revoke`): each sees the other's changes, and changes
// made by both at once are all kept.
TEST(TrustStoreFile, AnotherWriterOfTheFileIsSeenAndNotOverwritten) {
    ScratchDirectory scratch("trust-shared");
    const std::string path = scratch.path + "/pairings.json";
    std::string error;
    TrustStore device(path), tool(path);
    // Both load while there is no file, so whatever one later knows of the other's changes must
    // come from the file, without another load().
    ASSERT_TRUE(device.load(error) && tool.load(error)) << error;
    const std::string a(64, 'a');
    ASSERT_TRUE(device.add({a, "127.0.0.1", 1}, error)) << error;
    EXPECT_TRUE(tool.trusts(a)) << "a pairing made by the other writer";
    ASSERT_TRUE(tool.revoke(a, error)) << error;
    EXPECT_FALSE(device.trusts(a)) << "a revocation made by the other writer";

    constexpr int kEach = 20;
    // The first two digits encode i and the rest is the thread's letter, so all 40 fingerprints
    // differ. For i = 17 they are 17 % 16 = 1 and 17 / 16 = 1, giving "11ccc..." in one thread and
    // "11ddd..." in the other.
    auto addMany = [&](TrustStore& store, char first) {
        for (int i = 0; i < kEach; ++i) {
            // Each call has its own error text, because two threads must not write to the shared
            // `error`.
            std::string local;
            std::string fingerprint(64, first);
            fingerprint[0] = "0123456789abcdef"[i % 16];
            fingerprint[1] = "0123456789abcdef"[i / 16];
            EXPECT_TRUE(store.add({fingerprint, "", i}, local)) << local;
        }
    };
    std::thread one([&] { addMany(device, 'c'); });
    std::thread two([&] { addMany(tool, 'd'); });
    one.join();
    two.join();
    TrustStore reader(path);
    ASSERT_TRUE(reader.load(error)) << error;
    // 20 from each writer; the earlier entry was revoked. If one writer saved a list read before
    // the other's change, entries would be missing and the count would be below 40.
    EXPECT_EQ(reader.list().size(), 2u * kEach);
    EXPECT_EQ(device.list().size(), 2u * kEach);
}

TEST(SecureTls, HandshakeShowsEachSideTheOthersFingerprintAndOneBinding) {
    ScratchDirectory scratch("tls");
    std::string error;
    std::optional<Identity> server = loadOrCreateIdentity(scratch.path + "/server", error);
    std::optional<Identity> client = loadOrCreateIdentity(scratch.path + "/client", error);
    ASSERT_TRUE(server && client) << error;
    SslContextPtr serverContext = makeServerTlsContext(*server, error);
    SslContextPtr clientContext = makeClientTlsContext(*client, error);
    ASSERT_TRUE(serverContext && clientContext) << error;

    // A connected pair of local sockets carries the handshake without ports or a listener.
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    SslPtr serverSsl(SSL_new(serverContext.get()));
    SslPtr clientSsl(SSL_new(clientContext.get()));
    // SSL_set_fd leaves the descriptor with the caller, so the sockets are closed by hand at the
    // end.
    SSL_set_fd(serverSsl.get(), sockets[0]);
    SSL_set_fd(clientSsl.get(), sockets[1]);
    int accepted = 0;
    // The sockets block and each side waits for the other's messages, so accept and connect need a
    // thread each; on one thread the first call would never return.
    std::thread acceptor([&] { accepted = SSL_accept(serverSsl.get()); });
    const int connected = SSL_connect(clientSsl.get());
    // Joined before `accepted` is read, as it is a plain int written by the other thread, and
    // before an ASSERT can leave the function with the thread still running.
    acceptor.join();
    ASSERT_EQ(connected, 1);
    ASSERT_EQ(accepted, 1);
    EXPECT_EQ(SSL_version(clientSsl.get()), TLS1_3_VERSION);
    // The server knows the client's fingerprint too, so the client has to present its certificate
    // as well, which TLS does only when the server asks for it.
    EXPECT_EQ(peerFingerprint(serverSsl.get()), client->fingerprint);
    EXPECT_EQ(peerFingerprint(clientSsl.get()), server->fingerprint);
    // Each end works the value out from its own connection object. Equal results let both sides
    // tie a pairing to this one TLS connection.
    const std::string binding = pairingChannelBinding(serverSsl.get());
    EXPECT_EQ(binding.size(), 32u);
    EXPECT_EQ(pairingChannelBinding(clientSsl.get()), binding);
    ::close(sockets[0]);
    ::close(sockets[1]);
}

TEST(SecureModeCode, MadeCodesHaveNineDigitsAndDiffer) {
    const std::string code = makePairingCode();
    // Nine digits in three groups of three with two hyphens: 3 + 1 + 3 + 1 + 3 = 11, which puts
    // the hyphens at positions 3 and 7.
    ASSERT_EQ(code.size(), 11u) << code;
    EXPECT_EQ(code[3], '-');
    EXPECT_EQ(code[7], '-');
    EXPECT_NE(makePairingCode(), code);
}
