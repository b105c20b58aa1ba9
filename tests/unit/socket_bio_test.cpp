// The socket BIO under secure mode's TLS: never SIGPIPE, never a wait, and
// gathered records sent whole, in order, or not at all.
#include "secure/SocketBio.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "secure/OpenSslPointers.h"

using namespace Oblinor;

namespace {

std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : text) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return text;
}

std::string readFromPeer(int sock, std::size_t size) {
    std::string got;
    char piece[65536];
    while (got.size() < size) {
        const ssize_t n = ::recv(sock, piece, std::min(sizeof piece, size - got.size()), 0);
        if (n <= 0) break;
        got.append(piece, static_cast<std::size_t>(n));
    }
    return got;
}

class SocketBioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        context.reset(SSL_CTX_new(TLS_client_method()));
        ssl.reset(SSL_new(context.get()));
        bio = makeSocketBio(ends[0]);
        ASSERT_NE(bio, nullptr);
        SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns it
    }
    void TearDown() override {
        ssl.reset();
        ::close(ends[0]);
        if (ends[1] >= 0) ::close(ends[1]);
    }

    // All of `data` as records of at most 16 KiB would come, waiting for room as TLS would.
    bool writeRecords(const std::string& data) {
        for (std::size_t at = 0; at < data.size();) {
            const int piece = static_cast<int>(std::min<std::size_t>(16406, data.size() - at));
            const int n = BIO_write(bio, data.data() + at, piece);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                continue;
            }
            if (!BIO_should_retry(bio)) return false;
            pollfd entry{ends[0], POLLOUT, 0};
            if (::poll(&entry, 1, 2000) <= 0) return false;
        }
        return true;
    }

    GatherFlush flushWithin(int milliseconds) {
        for (int waited = 0;; waited += 10) {
            const GatherFlush flushed = flushGathered(ssl.get());
            if (flushed != GatherFlush::WouldBlock || waited >= milliseconds) return flushed;
            pollfd entry{ends[0], POLLOUT, 0};
            ::poll(&entry, 1, 10);
        }
    }

    int ends[2] = {-1, -1};
    SslContextPtr context;
    SslPtr ssl;
    BIO* bio = nullptr;
};

TEST_F(SocketBioTest, GatheredRecordsArriveWholeAndInOrder) {
    // Less than one piece, a piece and a record over, and many pieces.
    for (const std::size_t size : {std::size_t{1000}, kGatheredBytes + 16407, 8 * kGatheredBytes + 3}) {
        SCOPED_TRACE(size);
        const std::string data = pattern(size);
        std::string atPeer;
        std::thread peer([&] { atPeer = readFromPeer(ends[1], data.size()); });
        beginGathering(ssl.get());
        EXPECT_TRUE(writeRecords(data));
        EXPECT_EQ(flushWithin(5000), GatherFlush::Done);
        peer.join();
        EXPECT_TRUE(atPeer == data);
    }
    // Gathering has ended: a write goes out at once.
    ASSERT_EQ(BIO_write(bio, "ping", 4), 4);
    EXPECT_EQ(readFromPeer(ends[1], 4), "ping");
}

TEST_F(SocketBioTest, APeerThatReadsNothingMakesGatheredWritesWaitAndTheFlushSaySo) {
    beginGathering(ssl.get());
    // Far more than the socket's buffer and what the BIO gathers, together.
    std::size_t accepted = 0;
    const std::string record = pattern(16406);
    for (int i = 0; i < 1000; ++i) {
        const int n = BIO_write(bio, record.data(), static_cast<int>(record.size()));
        if (n <= 0) {
            EXPECT_TRUE(BIO_should_retry(bio));  // SSL_ERROR_WANT_WRITE: the caller waits
            break;
        }
        accepted += static_cast<std::size_t>(n);
    }
    EXPECT_LT(accepted, 1000 * record.size());
    EXPECT_EQ(flushGathered(ssl.get()), GatherFlush::WouldBlock);
    dropGathered(ssl.get());
    EXPECT_EQ(flushGathered(ssl.get()), GatherFlush::Done);  // nothing is left to send
}

TEST_F(SocketBioTest, APeerThatHasGoneFailsWritesWithoutASignal) {
    ::close(ends[1]);
    ends[1] = -1;
    // Plain writes and gathered ones fail with EPIPE; SIGPIPE is left at its default here.
    EXPECT_LT(BIO_write(bio, "x", 1), 0);
    EXPECT_FALSE(BIO_should_retry(bio));
    beginGathering(ssl.get());
    const std::string data = pattern(kGatheredBytes + 1);
    writeRecords(data);
    EXPECT_EQ(flushGathered(ssl.get()), GatherFlush::Failed);
    char byte = 0;
    EXPECT_EQ(BIO_read(bio, &byte, 1), 0);  // the end of the stream
}

}  // namespace
