// An OpenSSL BIO over a connected socket that sends with MSG_NOSIGNAL.
//
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE in the
// host program when the peer has gone; with this one the write fails with
// EPIPE and the TLS call reports an error. It never waits, on a blocking
// socket too (MSG_DONTWAIT): a call that would block sets the BIO's retry
// flag, so SSL_get_error says SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE and
// the caller waits with its own deadlines. The BIO never closes the socket.
//
// A large write can be gathered: OpenSSL writes a record (at most 16 KiB)
// at a time, and sending each with a system call of its own costs the
// sender, and the kernel on both ends, several times what sending the same
// bytes in large pieces does. Between beginGathering() and the
// flushGathered() that says Done, records are queued and sent
// kGatheredBytes at a time.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>

namespace Oblinor {

inline constexpr std::size_t kGatheredBytes = 256 * 1024;

// A new BIO for `socket` (owned by the caller, e.g. through SSL_set_bio); null
// when OpenSSL cannot make one.
BIO* makeSocketBio(int socket);

// For an SSL whose write BIO was made by makeSocketBio (nothing happens for
// any other): records written from now on are gathered.
void beginGathering(SSL* ssl);
enum class GatherFlush { Done, WouldBlock, Failed };
// Sends what is gathered without waiting. Done: all of it is sent and
// gathering has ended. WouldBlock: wait until the socket is writable and
// call again. Failed: the peer has gone (gathering has ended, the rest is
// dropped).
GatherFlush flushGathered(SSL* ssl);
// Ends gathering and drops what was not sent (the write failed: the connection is done).
void dropGathered(SSL* ssl);

}  // namespace Oblinor
