#include "secure/SocketBio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <vector>

namespace Oblinor {

namespace {

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// What a BIO of ours keeps: its socket and the records gathered but not yet sent.
struct SocketState {
    int socket = -1;
    bool gathering = false;
    bool failed = false;     // a send failed while gathering
    std::vector<char> gathered;
    std::size_t sentOfGathered = 0;

    std::size_t pending() const { return gathered.size() - sentOfGathered; }

    // Sends what it can of the gathered bytes now; false when the socket failed.
    bool sendGathered() {
        while (pending() > 0) {
            const ssize_t n = ::send(socket, gathered.data() + sentOfGathered, pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sentOfGathered += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && wouldBlock()) return true;
            failed = true;
            return false;
        }
        gathered.clear();
        sentOfGathered = 0;
        return true;
    }
};

SocketState* stateOf(BIO* bio) { return static_cast<SocketState*>(BIO_get_data(bio)); }

// The most a gathering BIO holds: what it sends in one piece, and as much again
// while the socket has no room.
constexpr std::size_t kMostGathered = 2 * kGatheredBytes;

int gatherRecord(BIO* bio, SocketState& state, const char* data, int size) {
    if (state.failed) return -1;
    const std::size_t wanted = static_cast<std::size_t>(size);
    if (state.pending() >= kGatheredBytes && !state.sendGathered()) return -1;
    if (state.pending() + wanted > kMostGathered) {
        // The socket has no room for what waits: the caller waits, as for a write that would block.
        BIO_set_retry_write(bio);
        return -1;
    }
    if (state.gathered.size() + wanted > state.gathered.capacity() && state.sentOfGathered > 0) {
        // What was sent in part makes way, so that the buffer never grows.
        state.gathered.erase(state.gathered.begin(),
                             state.gathered.begin() + static_cast<std::ptrdiff_t>(state.sentOfGathered));
        state.sentOfGathered = 0;
    }
    state.gathered.insert(state.gathered.end(), data, data + wanted);
    return size;
}

int writeToSocket(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    SocketState& state = *stateOf(bio);
    if (state.gathering) return gatherRecord(bio, state, data, size);
    for (;;) {
        const ssize_t n = ::send(state.socket, data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (wouldBlock()) BIO_set_retry_write(bio);
        return -1;
    }
}

int readFromSocket(BIO* bio, char* into, int size) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(stateOf(bio)->socket, into, static_cast<size_t>(size), MSG_DONTWAIT);
        if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (wouldBlock()) BIO_set_retry_read(bio);
        return -1;
    }
}

long control(BIO* bio, int command, long, void* pointer) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // what is gathered goes out with flushGathered()
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        case BIO_C_GET_FD:
            if (pointer != nullptr) *static_cast<int*>(pointer) = stateOf(bio)->socket;
            return stateOf(bio)->socket;
        default:
            return 0;
    }
}

int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int destroy(BIO* bio) {
    delete stateOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

int socketType() {
    static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    return type;
}

// Made once and kept for the life of the process, like OpenSSL's own methods.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(socketType(), "socket without SIGPIPE");
        if (made != nullptr) {
            BIO_meth_set_write(made, writeToSocket);
            BIO_meth_set_read(made, readFromSocket);
            BIO_meth_set_ctrl(made, control);
            BIO_meth_set_create(made, create);
            BIO_meth_set_destroy(made, destroy);
        }
        return made;
    }();
    return method;
}

SocketState* ourState(SSL* ssl) {
    BIO* bio = ssl != nullptr ? SSL_get_wbio(ssl) : nullptr;
    if (bio == nullptr || socketMethod() == nullptr || BIO_method_type(bio) != socketType()) return nullptr;
    return stateOf(bio);
}

void endGathering(SocketState& state) {
    state.gathering = false;
    state.failed = false;
    std::vector<char>().swap(state.gathered);  // an idle connection keeps no buffer
    state.sentOfGathered = 0;
}

}  // namespace

BIO* makeSocketBio(int socket) {
    BIO_METHOD* method = socketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return nullptr;
    SocketState* state = new (std::nothrow) SocketState;
    if (state == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    state->socket = socket;
    BIO_set_data(bio, state);
    return bio;
}

void beginGathering(SSL* ssl) {
    SocketState* state = ourState(ssl);
    if (state == nullptr || state->gathering) return;
    state->gathering = true;
    state->gathered.reserve(kMostGathered + 32 * 1024);  // and a record's worth
}

GatherFlush flushGathered(SSL* ssl) {
    SocketState* state = ourState(ssl);
    if (state == nullptr || !state->gathering) return GatherFlush::Done;
    const bool sent = !state->failed && state->sendGathered();
    if (sent && state->pending() > 0) return GatherFlush::WouldBlock;
    endGathering(*state);
    return sent ? GatherFlush::Done : GatherFlush::Failed;
}

void dropGathered(SSL* ssl) {
    if (SocketState* state = ourState(ssl)) endGathering(*state);
}

}  // namespace Oblinor
