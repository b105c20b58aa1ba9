// SPAKE2 over P-256 (in the style of RFC 9382) for pairing: one Spake2Party
// per side proves that both know the same pairing code, bound to the
// identities of both ends and to the channel (aad) it runs on. Pure
// computation: no I/O, no logging. An object is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace Oblinor {

// The pairing code as it is compared: without '-' and ' '
// ("123-456-789" and "123 456 789" are "123456789").
std::string normalisePairingCode(std::string_view code);

// The password scalar w of a code: HKDF-SHA256(ikm = the normalised code,
// salt = "oblinor pairing", info = "w") to 64 bytes, taken mod the group order
// (64 bytes so that the reduction has no noticeable bias). 32 bytes, big
// endian; empty when the normalised code is empty or OpenSSL fails.
std::string pairingPasswordScalar(std::string_view code);

class Spake2Party {
public:
    // A is the side that starts (the controller, TLS client), B the other
    // (the device, TLS server).
    enum class Role { A, B };

    static constexpr std::size_t kShareSize = 65;         // uncompressed point
    static constexpr std::size_t kConfirmationSize = 32;  // HMAC-SHA256

    // A side with a fresh random secret scalar. idA and idB are the
    // identities of A and B (the same two on both sides). With an empty
    // normalised code (or an OpenSSL failure) the party is unusable:
    // share() is empty and finish() fails.
    Spake2Party(Role role, std::string_view code, std::string_view idA, std::string_view idB);

    // A side from a given w and secret scalar (32 bytes big endian each, both
    // in [1, n-1], else unusable as above), for known-answer tests.
    static Spake2Party withScalars(Role role, std::string_view w, std::string_view secret,
                                   std::string_view idA, std::string_view idB);

    Spake2Party(Spake2Party&&) noexcept;
    Spake2Party& operator=(Spake2Party&&) noexcept;
    ~Spake2Party();  // wipes the secrets

    // This side's share (X for A, Y for B) to send to the peer: kShareSize
    // bytes, or empty when the party is unusable.
    std::string share() const;

    // Takes the peer's share and derives the confirmations, with `aad` bound
    // into the confirmation keys. False for a share that is not an
    // uncompressed point of kShareSize bytes on the curve, the identity point,
    // a result that is the identity, an unusable party, or a second call
    // (a party makes one attempt only).
    bool finish(std::string_view peerShare, std::string_view aad);

    // This side's confirmation to send (cA for A, cB for B): kConfirmationSize
    // bytes after a successful finish(), else empty.
    std::string myConfirmation() const;

    // Whether `confirmation` is the peer's expected one (constant-time
    // comparison). False before a successful finish().
    bool checkPeerConfirmation(std::string_view confirmation) const;

private:
    struct State;
    explicit Spake2Party(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace Oblinor
