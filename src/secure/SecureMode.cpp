/*
 * Builds the shared secure-mode state in dependency order: the identity first, then the trusted
 * peers, then the two TLS contexts made from that identity. Any step that fails ends open() with
 * null, so callers never see a half-built object.
 */
#include "secure/SecureMode.h"

#include <openssl/rand.h>

#include "secure/TlsContext.h"

namespace Oblinor {

std::string makePairingCode() {
    std::string code;
    // Eleven characters are nine digits and two dashes. A dash goes in just before the fourth and
    // seventh digit, so "123" becomes "123-4".
    while (code.size() < 11) {
        unsigned char byte = 0;
        if (RAND_priv_bytes(&byte, 1) != 1) continue;
        // 0 to 249 holds each last digit 25 times; 250 to 255 would favour 0 to 5.
        if (byte >= 250) continue;  // keeps the digits uniform
        if (code.size() == 3 || code.size() == 7) code += '-';
        code += static_cast<char>('0' + byte % 10);
    }
    return code;
}

SecureMode::SecureMode(Identity identity, std::string pairingCode, std::string trustPath)
    : identity_(std::move(identity)), pairingCode_(std::move(pairingCode)), trust_(std::move(trustPath)) {}

std::shared_ptr<SecureMode> SecureMode::open(const SecurityConfiguration& configuration, std::string& error) {
    std::optional<Identity> identity = loadOrCreateIdentity(configuration.stateDirectory, error);
    if (!identity) return nullptr;
    const std::string code = configuration.pairingCode.empty() ? makePairingCode() : configuration.pairingCode;
    std::shared_ptr<SecureMode> mode(
        new SecureMode(std::move(*identity), code, configuration.stateDirectory + "/pairings.json"));
    if (!mode->trust_.load(error)) return nullptr;
    mode->serverContext_ = makeServerTlsContext(mode->identity_, error);
    mode->clientContext_ = makeClientTlsContext(mode->identity_, error);
    if (!mode->serverContext_ || !mode->clientContext_) return nullptr;
    return mode;
}

}  // namespace Oblinor
