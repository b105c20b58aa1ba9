// This engine's identity in secure mode: an ECDSA P-256 key pair and a
// self-signed certificate, kept in the state directory as identity.key and
// identity.crt (mode 0600, written whole or not at all). Made on first use and
// reused afterwards; the key never appears in a log line.
//
// A peer is known by its certificate's fingerprint: the SHA-256 of the
// certificate's DER encoding, as 64 lowercase hex characters.
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>

namespace Oblinor {

struct Identity {
    std::string certificatePem;
    std::string privateKeyPem;
    std::string fingerprint;
};

// Loads the identity kept in `directory` (made 0700 if missing), or makes and
// keeps a new one; nullopt with `error` set when neither works.
std::optional<Identity> loadOrCreateIdentity(const std::string& directory, std::string& error);

std::string fingerprintOf(X509* certificate);
// Of one PEM certificate; empty when it does not parse.
std::string fingerprintOfPem(const std::string& certificatePem);

}  // namespace Oblinor
