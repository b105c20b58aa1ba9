// The bytes under a TLS connection, directly and through the channel's pump,
// against a real socket pair.
#include "secure/SocketChannel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

using namespace Oblinor;
using namespace std::chrono_literals;

namespace {

using Clock = SocketChannel::Clock;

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

// Waits as a TLS connection over the channel would: on its queues while it pumps, else on the socket.
bool await(SocketChannel& channel, short events, Clock::time_point deadline) {
    if (channel.pumping()) return channel.waitPumped(events, deadline);
    pollfd entry{channel.socket(), events, 0};
    return ::poll(&entry, 1, 100) >= 0 && Clock::now() < deadline;
}

// All of `data` through the channel, in pieces of `piece` bytes.
bool writeAll(SocketChannel& channel, const std::string& data, std::size_t piece, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        std::size_t n = 0;
        const SocketChannel::Io io = channel.write(data.data() + done, std::min(piece, data.size() - done), n);
        if (io == SocketChannel::Io::Done) done += n;
        else if (io != SocketChannel::Io::WouldBlock || !await(channel, POLLOUT, deadline)) return false;
    }
    channel.flush();
    return true;
}

// `size` bytes from the channel, or fewer when it ends or fails first.
std::string readUpTo(SocketChannel& channel, std::size_t size, Clock::time_point deadline,
                     SocketChannel::Io* last = nullptr) {
    std::string got;
    char piece[7000];  // not a divisor of anything the pump moves
    while (got.size() < size) {
        std::size_t n = 0;
        const SocketChannel::Io io = channel.read(piece, std::min(sizeof piece, size - got.size()), n);
        if (last != nullptr) *last = io;
        if (io == SocketChannel::Io::Done) got.append(piece, n);
        else if (io != SocketChannel::Io::WouldBlock || !await(channel, POLLIN, deadline)) break;
    }
    return got;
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

bool writeToPeer(int sock, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(sock, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class SocketChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        channel = std::make_unique<SocketChannel>(ends[0]);
    }
    void TearDown() override {
        channel.reset();  // before its socket closes
        ::close(ends[0]);
        if (ends[1] >= 0) ::close(ends[1]);
    }
    Clock::time_point soon() const { return Clock::now() + 20s; }

    int ends[2] = {-1, -1};
    std::unique_ptr<SocketChannel> channel;
};

TEST_F(SocketChannelTest, PumpedBytesArriveWholeAndInOrderEitherWay) {
    // Pieces smaller and larger than the pump's queues, and the queues' wake-up mark.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{16401}, SocketChannel::kPumpOutputBytes + 3}) {
        SCOPED_TRACE(piece);
        const std::string down = pattern(piece == 1 ? 300000 : 6 * 1024 * 1024 + 5);
        ASSERT_TRUE(channel->startPump());
        std::string atPeer;
        std::thread peer([&] { atPeer = readFromPeer(ends[1], down.size()); });
        EXPECT_TRUE(writeAll(*channel, down, piece, soon()));
        peer.join();
        EXPECT_TRUE(atPeer == down);

        const std::string up = pattern(down.size() / 2 + 7);
        std::thread sender([&] { writeToPeer(ends[1], up); });
        EXPECT_TRUE(readUpTo(*channel, up.size(), soon()) == up);
        sender.join();
        EXPECT_TRUE(channel->stopPump(soon()));
        EXPECT_FALSE(channel->pumping());
    }
}

TEST_F(SocketChannelTest, InputThePumpTookAndTlsDidNotIsReadFirstOnceItStops) {
    const std::string sent = pattern(100000);
    ASSERT_TRUE(writeToPeer(ends[1], sent));
    ASSERT_TRUE(channel->startPump());
    const std::string head = readUpTo(*channel, 10000, soon());
    ASSERT_EQ(head.size(), 10000u);
    ASSERT_TRUE(channel->stopPump(soon()));
    EXPECT_TRUE(channel->hasQueuedInput());  // the pump had taken all of it

    // Directly now, with no byte lost or out of turn; then the next pump goes on from there.
    const std::string middle = readUpTo(*channel, 40000, soon());
    ASSERT_TRUE(channel->startPump());
    const std::string rest = readUpTo(*channel, sent.size() - head.size() - middle.size(), soon());
    EXPECT_TRUE(head + middle + rest == sent);
    EXPECT_FALSE(channel->hasQueuedInput());
}

TEST_F(SocketChannelTest, ThePeersCloseEndsPumpedReadsAfterItsLastBytes) {
    ASSERT_TRUE(writeToPeer(ends[1], "last words"));
    ::close(ends[1]);
    ends[1] = -1;
    ASSERT_TRUE(channel->startPump());
    SocketChannel::Io last = SocketChannel::Io::Done;
    EXPECT_EQ(readUpTo(*channel, 1000, soon(), &last), "last words");
    EXPECT_EQ(last, SocketChannel::Io::Ended);
    channel->stopPump(soon());
    std::size_t n = 0;
    char byte = 0;
    EXPECT_EQ(channel->read(&byte, 1, n), SocketChannel::Io::Ended);
}

TEST_F(SocketChannelTest, APeerThatReadsNothingFailsTheStopAndEveryLaterWrite) {
    ASSERT_TRUE(channel->startPump());
    // Far more than the socket and the pump can hold together.
    EXPECT_FALSE(writeAll(*channel, pattern(8 * 1024 * 1024), 65536, Clock::now() + 500ms));
    EXPECT_FALSE(channel->stopPump(Clock::now() + 200ms));
    std::size_t n = 0;
    EXPECT_EQ(channel->write("x", 1, n), SocketChannel::Io::Failed);
}

TEST_F(SocketChannelTest, APumpStuckOnAPeerThatReadsNothingIsLeftAtOnceWhenTheChannelGoes) {
    ASSERT_TRUE(channel->startPump());
    writeAll(*channel, pattern(8 * 1024 * 1024), 65536, Clock::now() + 300ms);
    channel.reset();  // would hang here if it waited for its output
    SUCCEED();
}

TEST_F(SocketChannelTest, WithoutAPumpEveryCallIsOneSystemCallThatNeverWaits) {
    std::size_t n = 0;
    char buffer[16];
    EXPECT_EQ(channel->read(buffer, sizeof buffer, n), SocketChannel::Io::WouldBlock);
    ASSERT_EQ(channel->write("ping", 4, n), SocketChannel::Io::Done);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(readFromPeer(ends[1], 4), "ping");
    ::close(ends[1]);
    ends[1] = -1;
    EXPECT_EQ(channel->read(buffer, sizeof buffer, n), SocketChannel::Io::Ended);
    // The peer has gone: a write fails with EPIPE instead of raising SIGPIPE.
    EXPECT_EQ(channel->write("ping", 4, n), SocketChannel::Io::Failed);
}

}  // namespace
