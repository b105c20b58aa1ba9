#include "secure/SocketBio.h"

#include <climits>
#include <cstddef>
#include <new>

namespace Oblinor {

namespace {

SocketChannel* channelOf(BIO* bio) { return static_cast<SocketChannel*>(BIO_get_data(bio)); }

int writeToSocket(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    std::size_t n = 0;
    switch (channelOf(bio)->write(data, static_cast<std::size_t>(size), n)) {
    case SocketChannel::Io::Done:
        return static_cast<int>(n);
    case SocketChannel::Io::WouldBlock:
        BIO_set_retry_write(bio);
        return -1;
    default:
        return -1;
    }
}

int readFromSocket(BIO* bio, char* into, int size) {
    BIO_clear_retry_flags(bio);
    std::size_t n = 0;
    switch (channelOf(bio)->read(into, static_cast<std::size_t>(size), n)) {
    case SocketChannel::Io::Done:
        return static_cast<int>(n);
    case SocketChannel::Io::Ended:
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        return 0;
    case SocketChannel::Io::WouldBlock:
        BIO_set_retry_read(bio);
        return -1;
    default:
        return -1;
    }
}

long control(BIO* bio, int command, long, void* pointer) {
    switch (command) {
        case BIO_C_GET_FD:
            if (pointer != nullptr) *static_cast<int*>(pointer) = channelOf(bio)->socket();
            return channelOf(bio)->socket();
        case BIO_CTRL_FLUSH:
            return 1;  // the pump, when it runs, sends on its own
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        default:
            return 0;
    }
}

int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int destroy(BIO* bio) {
    delete channelOf(bio);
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

}  // namespace

BIO* makeSocketBio(int socket) {
    BIO_METHOD* method = socketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return nullptr;
    SocketChannel* channel = new (std::nothrow) SocketChannel(socket);
    if (channel == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    BIO_set_data(bio, channel);
    return bio;
}

SocketChannel* socketChannelOf(SSL* ssl) {
    BIO* bio = ssl != nullptr ? SSL_get_rbio(ssl) : nullptr;
    if (bio == nullptr || socketMethod() == nullptr || BIO_method_type(bio) != socketType()) return nullptr;
    return channelOf(bio);
}

}  // namespace Oblinor
