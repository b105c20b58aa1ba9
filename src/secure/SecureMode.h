// What an engine in secure mode holds for as long as it is initialised: its
// identity, the peers it trusts, its pairing code and the TLS contexts built
// from them. Made by EngineImpl::initialize, shared (read-only apart from
// the trust store, which locks itself) by the control server, the
// controllers and the RTSP sessions.
#pragma once

#include <memory>
#include <string>

#include "Oblinor/Records.h"
#include "secure/Identity.h"
#include "secure/OpenSslPointers.h"
#include "secure/TrustStore.h"

namespace Oblinor {

class SecureMode {
public:
    // Loads or makes the identity and loads the trusted peers from the state
    // directory; null with `error` set when that fails.
    static std::shared_ptr<SecureMode> open(const SecurityConfiguration& configuration, std::string& error);

    const Identity& identity() const { return identity_; }
    // As shown to the owner ("123-456-789" for a made one).
    const std::string& pairingCode() const { return pairingCode_; }
    TrustStore& trust() { return trust_; }
    SSL_CTX* serverContext() const { return serverContext_.get(); }
    SSL_CTX* clientContext() const { return clientContext_.get(); }

private:
    SecureMode(Identity identity, std::string pairingCode, std::string trustPath);

    const Identity identity_;
    const std::string pairingCode_;
    TrustStore trust_;
    SslContextPtr serverContext_;
    SslContextPtr clientContext_;
};

// Nine random digits, shown as "123-456-789".
std::string makePairingCode();

}  // namespace Oblinor
