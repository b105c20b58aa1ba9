// What both RTSP sessions need for TLS (rtsps://) over GIO's TLS backend
// (glib-networking): the check that a backend is there, our certificate from
// the identity's PEM texts, a certificate's fingerprint, and the interaction
// that hands our certificate to a server that asks for one.
#pragma once

#include <gio/gio.h>

#include <string>

#include "Quarnel/StreamConfiguration.h"

namespace Quarnel::rtsp {

// Empty when GIO has a TLS backend; otherwise why TLS is not available.
std::string tlsUnavailable();

// Our certificate with its private key (a new reference), or null with the
// reason in `failure`.
GTlsCertificate* identityCertificate(const TlsIdentity& identity, std::string& failure);

// SHA-256 of the certificate's DER, 64 lowercase hexadecimal characters;
// empty when it has none.
std::string fingerprintOf(GTlsCertificate* certificate);

// Whether `identity` trusts the peer with `fingerprint` (nobody without
// trustPeer).
bool trusts(const TlsIdentity& identity, const std::string& fingerprint);

// A GTlsInteraction that answers every certificate request with
// `certificate` (a new reference to the interaction; it holds its own one
// to the certificate).
GTlsInteraction* certificateInteraction(GTlsCertificate* certificate);

}  // namespace Quarnel::rtsp
