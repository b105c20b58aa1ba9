// An OpenSSL BIO over a connected socket that sends with MSG_NOSIGNAL.
//
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE in the
// host program when the peer has gone; with this one the write fails with
// EPIPE and the TLS call reports an error. It never waits, on a blocking
// socket too (MSG_DONTWAIT): a call that would block sets the BIO's retry
// flag, so SSL_get_error says SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE and
// the caller waits with its own deadlines. The BIO never closes the socket.
//
// Its bytes go through a SocketChannel, which the BIO owns: a large body can
// move with the channel's pump (see SocketChannel).
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "secure/SocketChannel.h"

namespace Oblinor {

// A new BIO for `socket` (owned by the caller, e.g. through SSL_set_bio); null
// when OpenSSL cannot make one.
BIO* makeSocketBio(int socket);

// The channel of `ssl`'s BIO when that was made by makeSocketBio, else null.
SocketChannel* socketChannelOf(SSL* ssl);

}  // namespace Oblinor
