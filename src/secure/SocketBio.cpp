#include "secure/SocketBio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace Oblinor {

namespace {

int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

int writeToSocket(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(socketOf(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (wouldBlock()) BIO_set_retry_write(bio);
        return -1;
    }
}

int readFromSocket(BIO* bio, char* into, int size) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(socketOf(bio), into, static_cast<size_t>(size), MSG_DONTWAIT);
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
            return 1;  // nothing is buffered here
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        case BIO_C_GET_FD:
            if (pointer != nullptr) *static_cast<int*>(pointer) = socketOf(bio);
            return socketOf(bio);
        default:
            return 0;
    }
}

int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once and kept for the life of the process, like OpenSSL's own methods.
const BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
        if (made != nullptr) {
            BIO_meth_set_write(made, writeToSocket);
            BIO_meth_set_read(made, readFromSocket);
            BIO_meth_set_ctrl(made, control);
            BIO_meth_set_create(made, create);
        }
        return made;
    }();
    return method;
}

}  // namespace

BIO* makeSocketBio(int socket) {
    const BIO_METHOD* method = socketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
    return bio;
}

}  // namespace Oblinor
