/*
 * Reads and writes a connected socket without blocking, either directly or, between startPump()
 * and stopPump(), through two byte rings served by a thread. While that pump runs, read() and
 * write() only copy from and to the rings, and sendSome() and receiveSome() move the bytes to and
 * from the socket. Both sides share the rings and flags under `lock`; the pump is woken through
 * the eventfd `wake`, the worker through `progress`. After stopPump(), read() hands out what is
 * left in the input ring before it turns to the socket again.
 */
#include "secure/SocketChannel.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace Oblinor {

namespace {

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

SocketChannel::~SocketChannel() {
    // The pump is told to leave without sending the rest and is joined before `wake` is closed,
    // because it polls that descriptor.
    if (pumping()) {
        {
            std::lock_guard<std::mutex> guard(lock);
            abandon = true;
        }
        wakePump();
        pump.join();
    }
    if (wake >= 0) ::close(wake);
}

SocketChannel::Io SocketChannel::read(char* into, std::size_t size, std::size_t& n) {
    n = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Queued bytes come before any failure or end, so what arrived before the peer closed is
        // still delivered. While the pump runs, an empty ring must not lead to recv below: that
        // could take bytes out of order.
        if (!input.empty()) {
            n = input.take(into, size);
            // Woken for a large room only, so that it receives in large pieces.
            wake = pumpWaitsForRoom && input.room() >= kPumpWakeBytes;
            if (wake) pumpWaitsForRoom = false;
        } else if (failed) {
            return Io::Failed;
        } else if (inputEnded) {
            return Io::Ended;
        } else if (pumping()) {
            return Io::WouldBlock;
        }
    }
    if (n > 0) {
        if (wake) wakePump();
        return Io::Done;
    }
    for (;;) {
        const ssize_t got = ::recv(sock, into, size, MSG_DONTWAIT);
        if (got > 0) {
            n = static_cast<std::size_t>(got);
            return Io::Done;
        }
        if (got == 0) return Io::Ended;
        if (errno == EINTR) continue;
        return wouldBlock() ? Io::WouldBlock : Io::Failed;
    }
}

SocketChannel::Io SocketChannel::write(const char* data, std::size_t size, std::size_t& n) {
    n = 0;
    if (pumping()) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (failed) return Io::Failed;
            if (output.room() == 0) return Io::WouldBlock;
            // Done means queued here, not sent, and `n` may be less than `size`. A send that fails
            // later shows up in the next write() or in stopPump().
            n = output.put(data, size);
            // Woken for a large piece only (or when we wait, see waitPumped), so that it sends in large pieces.
            wake = pumpWaitsForOutput && output.size() >= kPumpWakeBytes;
            if (wake) pumpWaitsForOutput = false;
        }
        if (wake) wakePump();
        return Io::Done;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        if (failed) return Io::Failed;  // a pump left output unsent: what follows would not make sense
    }
    for (;;) {
        const ssize_t sent = ::send(sock, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            n = static_cast<std::size_t>(sent);
            return Io::Done;
        }
        if (errno == EINTR) continue;
        return wouldBlock() ? Io::WouldBlock : Io::Failed;
    }
}

bool SocketChannel::hasQueuedInput() const {
    std::lock_guard<std::mutex> guard(lock);
    return !input.empty();
}

bool SocketChannel::startPump() {
    if (pumping()) return true;
    if (wake < 0) wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (failed) return false;
        // stopPump() shrinks the ring to its leftovers: with 5 bytes unread its capacity is 5, and
        // they move into the full-size ring here.
        if (input.capacity() < kPumpInputBytes) {
            // Bytes left from the last pump stay first in line.
            ByteRing larger;
            larger.reset(kPumpInputBytes);
            while (!input.empty()) {
                const ByteRing::Span span = input.queued();
                larger.put(span.data, span.size);
                input.consume(span.size);
            }
            input = std::move(larger);
        }
        output.reset(kPumpOutputBytes);
        stopRequested = abandon = pumpEnded = false;
    }
    try {
        pump = std::thread([this] { runPump(); });
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> guard(lock);
        output.reset(0);
        return false;
    }
    return true;
}

void SocketChannel::flush() {
    if (!pumping()) return;
    std::lock_guard<std::mutex> guard(lock);
    wakeForOutput();
}

// Call with `lock` held. If the flag is not set, the pump is not asleep for lack of output and
// finds the bytes on its next round.
void SocketChannel::wakeForOutput() {
    if (pumpWaitsForOutput && !output.empty()) {
        pumpWaitsForOutput = false;
        wakePump();
    }
}

bool SocketChannel::waitPumped(short events, Clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock);
    // True also when the pump failed or ended, so the caller learns the outcome from its next
    // read() or write(). One byte of room is enough here and at the deadline, though the pump
    // notifies a waiting writer only for a large room.
    if (readyFor(events, 1)) return true;
    wakeForOutput();  // whatever waits for the pump must not wait for its own unsent bytes
    waitingFor = events;
    const bool ready = progress.wait_until(guard, deadline, [&] { return readyFor(events, 1); });
    waitingFor = 0;
    return ready;
}

bool SocketChannel::readyFor(short events, std::size_t room) const {
    if (failed || pumpEnded) return true;
    if ((events & POLLIN) != 0 && (!input.empty() || inputEnded)) return true;
    return (events & POLLOUT) != 0 && output.room() >= room;
}

// Lets the pump send what is queued until the deadline, then makes it give up. Unsent output sets
// `failed` for good, since later bytes would follow a gap in the stream.
bool SocketChannel::stopPump(Clock::time_point deadline) {
    if (!pumping()) {
        std::lock_guard<std::mutex> guard(lock);
        return !failed;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stopRequested = true;
    }
    wakePump();
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!progress.wait_until(guard, deadline, [this] { return pumpEnded; })) abandon = true;
    }
    // Gets the pump out of poll if the deadline passed. If it had already ended, the count stays
    // in the eventfd and costs the next pump one extra round.
    wakePump();
    pump.join();
    std::lock_guard<std::mutex> guard(lock);
    const bool allSent = output.empty() && !failed;
    if (!allSent) failed = true;
    output.reset(0);
    // Only what is left over keeps its memory, until it is read.
    if (input.empty()) {
        input.reset(0);
    } else if (input.size() < input.capacity()) {
        ByteRing left;
        left.reset(input.size());
        while (!input.empty()) {
            const ByteRing::Span span = input.queued();
            left.put(span.data, span.size);
            input.consume(span.size);
        }
        input = std::move(left);
    }
    return allSent;
}

void SocketChannel::wakePump() {
    const uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full leaves the eventfd
    // readable, which wakes the pump just as well.
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
}

void SocketChannel::runPump() {
    for (;;) {
        bool wantInput = false;
        bool wantOutput = false;
        {
            // The wait flags are set under the same lock as the look at the rings. A worker that
            // changes a ring afterwards sees the flag and writes to the eventfd, which stays
            // readable until poll, so no wake-up is lost.
            std::lock_guard<std::mutex> guard(lock);
            if (abandon || (stopRequested && (output.empty() || failed))) break;
            wantInput = !stopRequested && !inputEnded && !failed && input.room() > 0;
            wantOutput = !failed && !output.empty();
            pumpWaitsForRoom = !wantInput && !stopRequested && !inputEnded && !failed;
            pumpWaitsForOutput = !wantOutput && !failed;
        }
        const short events = static_cast<short>((wantInput ? POLLIN : 0) | (wantOutput ? POLLOUT : 0));
        // With nothing to do on the socket it is left out, or a hang-up would wake us without end.
        pollfd entries[2] = {{events != 0 ? sock : -1, events, 0}, {wake, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::lock_guard<std::mutex> guard(lock);
            failed = true;
            break;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            pumpWaitsForRoom = pumpWaitsForOutput = false;
        }
        // Without this read the eventfd would stay readable and poll would return at once every
        // round.
        if (entries[1].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wake, &count, sizeof count);
        }
        const short got = entries[0].revents;
        // Errors and hang-ups count as ready so that send or recv reports them. The want flags
        // also guarantee a non-empty span: a zero-byte send would be taken as a failure, a
        // zero-byte recv as the end of input.
        if (wantOutput && (got & (POLLOUT | POLLERR | POLLHUP)) != 0) sendSome();
        if (wantInput && (got & (POLLIN | POLLERR | POLLHUP)) != 0) receiveSome();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        pumpEnded = true;
    }
    progress.notify_all();
}

// The pump's own: the spans it works on are its alone until it commits them.
void SocketChannel::sendSome() {
    ByteRing::Span span{};
    {
        std::lock_guard<std::mutex> guard(lock);
        // Only the piece up to the ring's end; bytes that wrapped to its start go out in the next
        // round.
        span = output.queued();
    }
    ssize_t sent = -1;
    do {
        sent = ::send(sock, span.data, span.size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && wouldBlock()) return;
    bool wakeWorker = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (sent > 0) output.consume(static_cast<std::size_t>(sent));
        else failed = true;
        // A writer waiting for room is woken once there is a large room.
        wakeWorker = waitingFor != 0 && readyFor(waitingFor, kPumpWakeBytes);
    }
    if (wakeWorker) progress.notify_all();
}

void SocketChannel::receiveSome() {
    ByteRing::Span span{};
    {
        std::lock_guard<std::mutex> guard(lock);
        span = input.free();
    }
    ssize_t got = -1;
    do {
        got = ::recv(sock, span.data, span.size, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && wouldBlock()) return;
    bool wakeWorker = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (got > 0) input.commit(static_cast<std::size_t>(got));
        else if (got == 0) inputEnded = true;
        else failed = true;
        // The room limit matters to a waiting writer only; a waiting reader is woken by any input,
        // its end or a failure.
        wakeWorker = waitingFor != 0 && readyFor(waitingFor, kPumpWakeBytes);
    }
    if (wakeWorker) progress.notify_all();
}

}  // namespace Oblinor
