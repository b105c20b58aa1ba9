// The TLS settings of secure mode, one context per side, both TLS 1.3 only
// and both presenting this engine's certificate.
//
// Certificates are self-signed, so the handshake accepts any well-formed
// peer certificate; who may do what is decided on its fingerprint afterwards
// (the control server per request, the controller once connected), which
// lets a peer that is not trusted yet reach pairing.
#pragma once

#include <string>

#include "secure/Identity.h"
#include "secure/OpenSslPointers.h"

namespace Oblinor {

// The server side: requires a client certificate.
SslContextPtr makeServerTlsContext(const Identity& identity, std::string& error);
// The client side.
SslContextPtr makeClientTlsContext(const Identity& identity, std::string& error);

// The fingerprint of the certificate the peer presented; empty without one.
std::string peerFingerprint(SSL* ssl);

// 32 bytes that both ends of one TLS connection, and only they, can compute:
// binds pairing to this connection. Empty when not available.
std::string pairingChannelBinding(SSL* ssl);

}  // namespace Oblinor
