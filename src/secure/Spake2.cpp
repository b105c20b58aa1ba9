/*
 * Turns a pairing code into a password scalar, blinds a secret scalar with it to make a share, and
 * from the peer's share derives two confirmation MACs that match on both sides when both used the
 * same scalar, identities and aad. Construction makes the share, finish() fills in the
 * confirmations, and checkPeerConfirmation() can succeed only after that. What lasts between calls
 * lives in Spake2Party::State, where an empty share marks an unusable party and empty
 * confirmations one that has not finished. Helpers report OpenSSL failures as null or an empty
 * string, which their callers test before going on.
 */
#include "secure/Spake2.h"

#include "secure/Hex.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>

namespace Oblinor {
namespace {

// The fixed points M and N of RFC 9382 for P-256 (compressed). Both decode to
// points on the curve; the known-answer test checks them against the RFC's
// vectors.
constexpr std::string_view kMHex = "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
constexpr std::string_view kNHex = "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";

// The order of P-256 has 256 bits, so 32 bytes hold any scalar below it.
constexpr std::size_t kScalarSize = 32;
// Both ends need the same salt and info: a change to either gives another w for the same code, and
// the two sides no longer agree.
constexpr std::string_view kPasswordSalt = "oblinor pairing";
constexpr std::string_view kPasswordInfo = "w";
constexpr std::string_view kConfirmationInfo = "ConfirmationKeys";

struct GroupFree {
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
};
struct PointFree {
    // Some points are derived from secrets (the blinding term, the shared point), so their memory
    // is cleared before it is released.
    void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
struct BignumContextFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;
using BignumContextPtr = std::unique_ptr<BN_CTX, BignumContextFree>;
using KdfPtr = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfContextPtr = std::unique_ptr<EVP_KDF_CTX, KdfContextFree>;

// Drops the OpenSSL errors raised while it lives, so that a rejected share
// leaves nothing on the thread's error queue for a later TLS call to find.
class ErrorScope {
public:
    ErrorScope() { ERR_set_mark(); }
    // Pops back to the mark only, so errors that were queued before this scope stay for their own
    // reader.
    ~ErrorScope() { ERR_pop_to_mark(); }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
};

// The cleanse must come before clear(): afterwards size() is 0 and nothing would be overwritten.
// OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not read
// again.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

GroupPtr newP256() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// The flag asks the BIGNUM routines that honour it for their constant-time paths; it has to be set
// before the number is used.
BignumPtr newSecretBignum() {
    BignumPtr number(BN_secure_new());
    if (number) BN_set_flags(number.get(), BN_FLG_CONSTTIME);
    return number;
}

// A scalar in [1, n-1] from 32 big-endian bytes, or null.
BignumPtr scalarFromBytes(const EC_GROUP* group, std::string_view bytes) {
    if (bytes.size() != kScalarSize) return nullptr;
    BignumPtr number = newSecretBignum();
    if (!number || !BN_bin2bn(bytesOf(bytes), static_cast<int>(bytes.size()), number.get())) return nullptr;
    // Zero would make the product it enters vanish, and n does the same because n * P is the
    // identity; larger values are merely unreduced.
    if (BN_is_zero(number.get()) || BN_cmp(number.get(), EC_GROUP_get0_order(group)) >= 0) return nullptr;
    return number;
}

// Fixed width, padded on the left: 5 becomes 31 zero bytes and then 05. A value that does not fit
// gives an empty string.
std::string scalarToBytes(const BIGNUM* number) {
    std::string bytes(kScalarSize, '\0');
    if (BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) !=
        static_cast<int>(kScalarSize))
        return {};
    return bytes;
}

BignumPtr randomScalar(const EC_GROUP* group) {
    BignumPtr number = newSecretBignum();
    if (!number) return nullptr;
    // The range call draws from [0, n-1], so a zero is drawn again to leave [1, n-1].
    do {
        if (BN_priv_rand_range(number.get(), EC_GROUP_get0_order(group)) != 1) return nullptr;
    } while (BN_is_zero(number.get()));
    return number;
}

// Any encoding OpenSSL accepts (the fixed points are compressed).
PointPtr decodeAnyPoint(const EC_GROUP* group, std::string_view bytes, BN_CTX* context) {
    PointPtr point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), bytesOf(bytes), bytes.size(), context) != 1) return nullptr;
    // The one-byte encoding of the identity decodes successfully, so it has to be refused
    // separately.
    if (EC_POINT_is_on_curve(group, point.get(), context) != 1 || EC_POINT_is_at_infinity(group, point.get()))
        return nullptr;
    return point;
}

// A peer's share: exactly an uncompressed point on the curve, not the identity.
PointPtr decodeShare(const EC_GROUP* group, std::string_view bytes, BN_CTX* context) {
    // The length is tested first, which also makes bytes[0] valid to read. The first byte still
    // matters, since OpenSSL's hybrid encoding is 65 bytes long too.
    if (bytes.size() != Spake2Party::kShareSize || bytes[0] != POINT_CONVERSION_UNCOMPRESSED) return nullptr;
    return decodeAnyPoint(group, bytes, context);
}

PointPtr fixedPoint(const EC_GROUP* group, std::string_view hex, BN_CTX* context) {
    const std::optional<std::string> bytes = fromHex(hex);
    return bytes ? decodeAnyPoint(group, *bytes, context) : nullptr;
}

// The identity encodes to a single byte rather than 65, so it fails the length comparison and
// comes back as an empty string, like any failure.
std::string encodePoint(const EC_GROUP* group, const EC_POINT* point, BN_CTX* context) {
    std::string bytes(Spake2Party::kShareSize, '\0');
    if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(bytes.data()),
                           bytes.size(), context) != bytes.size())
        return {};
    return bytes;
}

// HKDF-SHA256 to `size` bytes; empty on failure. An empty salt is left unset,
// which HKDF treats the same (a zero key for the extract step).
std::string hkdfSha256(std::string_view key, std::string_view salt, std::string_view info, std::size_t size) {
    KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return {};
    KdfContextPtr context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) return {};
    // A parameter stores a pointer, not a copy, and takes a non-const char*. So this is a local
    // array, and it and the viewed strings must outlive the derive call.
    char digest[] = "SHA256";
    // Room for the longest list: digest, key, salt, info and the end marker. Another parameter
    // needs another slot.
    std::array<OSSL_PARAM, 5> params{};
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size());
    if (!salt.empty())
        params[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
    if (!info.empty())
        params[count++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[count] = OSSL_PARAM_construct_end();
    std::string out(size, '\0');
    if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params.data()) != 1) {
        wipe(out);
        return {};
    }
    return out;
}

std::string sha256(std::string_view data) {
    std::string digest(32, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha256(),
                   nullptr) != 1 ||
        size != digest.size())
        return {};
    return digest;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
    std::string mac(Spake2Party::kConfirmationSize, '\0');
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytesOf(data), data.size(),
              reinterpret_cast<unsigned char*>(mac.data()), &size) ||
        size != mac.size())
        return {};
    return mac;
}

// One transcript field: its length as 8 bytes little endian, then the bytes.
void appendField(std::string& transcript, std::string_view field) {
    // A size of 300 (0x12c) is written as 2c 01 and six zero bytes. The prefix keeps field
    // boundaries distinct: "ab", "c" and "a", "bc" give different transcripts.
    std::uint64_t size = field.size();
    for (int i = 0; i < 8; ++i, size >>= 8) transcript.push_back(static_cast<char>(size & 0xff));
    transcript.append(field);
}

}  // namespace

// Characters other than these two are kept, tabs and letters included, so they change the scalar
// derived from the code.
std::string normalisePairingCode(std::string_view code) {
    std::string normalised;
    for (const char c : code)
        if (c != '-' && c != ' ') normalised.push_back(c);
    return normalised;
}

std::string pairingPasswordScalar(std::string_view code) {
    ErrorScope errors;
    std::string normalised = normalisePairingCode(code);
    if (normalised.empty()) return {};
    std::string wide = hkdfSha256(normalised, kPasswordSalt, kPasswordInfo, 2 * kScalarSize);
    wipe(normalised);
    if (wide.empty()) return {};
    const GroupPtr group = newP256();
    const BignumContextPtr context(BN_CTX_secure_new());
    BignumPtr wideNumber = newSecretBignum();
    BignumPtr w = newSecretBignum();
    std::string bytes;
    // BN_nnmod leaves w in [0, n-1]. If a step fails or w is zero, `bytes` stays empty, and
    // control still reaches the wipe below.
    if (group && context && wideNumber && w &&
        BN_bin2bn(bytesOf(wide), static_cast<int>(wide.size()), wideNumber.get()) &&
        BN_nnmod(w.get(), wideNumber.get(), EC_GROUP_get0_order(group.get()), context.get()) == 1 &&
        !BN_is_zero(w.get()))
        bytes = scalarToBytes(w.get());
    wipe(wide);
    return bytes;
}

// Scalars, identities and results of one side. A non-empty share implies that group, w and secret
// are all set, so finish() tests the share alone before using them.
struct Spake2Party::State {
    Role role = Role::A;
    std::string idA;
    std::string idB;
    GroupPtr group;
    BignumPtr w;
    BignumPtr secret;
    // w as it enters the transcript; both sides must hold the same 32 bytes.
    std::string wBytes;
    std::string share;  // empty: unusable
    bool attempted = false;
    std::string myConfirmation;
    std::string peerConfirmation;

    State(Role role_, std::string_view idA_, std::string_view idB_)
        : role(role_), idA(idA_), idB(idB_), group(newP256()) {}

    // Only the strings need wiping here: w and secret are cleared by their own deleter.
    ~State() {
        wipe(wBytes);
        wipe(myConfirmation);
        wipe(peerConfirmation);
    }

    // Takes w and the secret scalar (random when null) and makes the share;
    // leaves the share empty (unusable) when either is invalid.
    void begin(std::string_view wScalar, BignumPtr secretScalar) {
        if (!group) return;
        w = scalarFromBytes(group.get(), wScalar);
        secret = secretScalar ? std::move(secretScalar) : randomScalar(group.get());
        wBytes = std::string(wScalar);
        // The empty share is the one mark of failure, whichever step failed, and it makes finish()
        // refuse.
        if (!w || !secret || !makeShare()) share.clear();
    }

    // Each side blinds with its own point and removes the peer's, so the two roles must choose
    // oppositely: A adds M and B subtracts it, B adds N and A subtracts it.
    const EC_POINT* myPoint(const EC_POINT* m, const EC_POINT* n) const { return role == Role::A ? m : n; }
    const EC_POINT* peerPoint(const EC_POINT* m, const EC_POINT* n) const { return role == Role::A ? n : m; }

    // share = secret * G + w * (M for A, N for B), computed as two single
    // multiplications (each constant time in OpenSSL) rather than one combined.
    bool makeShare() {
        const BignumContextPtr context(BN_CTX_secure_new());
        if (!context) return false;
        const PointPtr m = fixedPoint(group.get(), kMHex, context.get());
        const PointPtr n = fixedPoint(group.get(), kNHex, context.get());
        const PointPtr base(EC_POINT_new(group.get()));
        const PointPtr blind(EC_POINT_new(group.get()));
        if (!m || !n || !base || !blind) return false;
        // EC_POINT_mul computes a generator term plus a point term; passing null for one leaves
        // the other alone. `base` ends up holding the sum, since EC_POINT_add may write to one of
        // its operands.
        if (EC_POINT_mul(group.get(), base.get(), secret.get(), nullptr, nullptr, context.get()) != 1 ||
            EC_POINT_mul(group.get(), blind.get(), nullptr, myPoint(m.get(), n.get()), w.get(), context.get()) != 1 ||
            EC_POINT_add(group.get(), base.get(), base.get(), blind.get(), context.get()) != 1)
            return false;
        share = encodePoint(group.get(), base.get(), context.get());
        return !share.empty();
    }

    // K = secret * (peer - w * (N for A, M for B)), encoded; empty when it is
    // the identity or on failure.
    std::string sharedPoint(const EC_POINT* peer, BN_CTX* context) const {
        const PointPtr m = fixedPoint(group.get(), kMHex, context);
        const PointPtr n = fixedPoint(group.get(), kNHex, context);
        const PointPtr unblinded(EC_POINT_new(group.get()));
        const PointPtr k(EC_POINT_new(group.get()));
        if (!m || !n || !unblinded || !k) return {};
        // `unblinded` holds w * point, then its negative, then the peer's share minus it. If B
        // sent y * G + w * N, A is left with y * G and multiplies by its x to get x * y * G; B
        // reaches the same point from x * G + w * M. With different w a multiple of the fixed
        // point remains and the results differ.
        if (EC_POINT_mul(group.get(), unblinded.get(), nullptr, peerPoint(m.get(), n.get()), w.get(), context) != 1 ||
            EC_POINT_invert(group.get(), unblinded.get(), context) != 1 ||
            EC_POINT_add(group.get(), unblinded.get(), peer, unblinded.get(), context) != 1 ||
            EC_POINT_mul(group.get(), k.get(), nullptr, unblinded.get(), secret.get(), context) != 1 ||
            EC_POINT_is_at_infinity(group.get(), k.get()))
            return {};
        return encodePoint(group.get(), k.get(), context);
    }
};

Spake2Party::Spake2Party(std::unique_ptr<State> state) : state_(std::move(state)) {}

// When no scalar can be derived, begin() is skipped and the share stays empty, so the object
// exists but is unusable.
Spake2Party::Spake2Party(Role role, std::string_view code, std::string_view idA, std::string_view idB)
    : state_(std::make_unique<State>(role, idA, idB)) {
    ErrorScope errors;
    std::string w = pairingPasswordScalar(code);
    if (!w.empty()) state_->begin(w, nullptr);
    wipe(w);
}

Spake2Party Spake2Party::withScalars(Role role, std::string_view w, std::string_view secret, std::string_view idA,
                                     std::string_view idB) {
    ErrorScope errors;
    auto state = std::make_unique<State>(role, idA, idB);
    // An invalid secret must be caught here, because begin() takes null as a request for a random
    // scalar.
    BignumPtr secretScalar = state->group ? scalarFromBytes(state->group.get(), secret) : nullptr;
    if (secretScalar) state->begin(w, std::move(secretScalar));
    return Spake2Party(std::move(state));
}

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// State type.
Spake2Party::Spake2Party(Spake2Party&&) noexcept = default;
Spake2Party& Spake2Party::operator=(Spake2Party&&) noexcept = default;
Spake2Party::~Spake2Party() = default;

// A moved-from party has no state and answers as an unusable one does.
std::string Spake2Party::share() const { return state_ ? state_->share : std::string(); }

bool Spake2Party::finish(std::string_view peerShare, std::string_view aad) {
    if (!state_ || state_->share.empty() || state_->attempted) return false;
    // Set before the peer's share is looked at, so a malformed share uses up the attempt too and
    // each guess at the code needs a new party.
    state_->attempted = true;
    ErrorScope errors;
    const BignumContextPtr context(BN_CTX_secure_new());
    if (!context) return false;
    const PointPtr peer = decodeShare(state_->group.get(), peerShare, context.get());
    if (!peer) return false;
    std::string k = state_->sharedPoint(peer.get(), context.get());
    if (k.empty()) return false;

    const bool isA = state_->role == Role::A;
    std::string transcript;
    // Both roles must build identical bytes, so the order is by role and not by sender: idA, idB,
    // A's share, B's share, K, w. That is why the two shares swap places below.
    appendField(transcript, state_->idA);
    appendField(transcript, state_->idB);
    appendField(transcript, isA ? std::string_view(state_->share) : peerShare);
    appendField(transcript, isA ? peerShare : std::string_view(state_->share));
    appendField(transcript, k);
    appendField(transcript, state_->wBytes);
    wipe(k);

    // Ke || Ka = SHA-256(TT); KcA || KcB = HKDF(Ka, info "ConfirmationKeys" || aad).
    std::string digest = sha256(transcript);
    std::string keys;
    if (!digest.empty()) {
        // The aad is hashed into the keys rather than the transcript; ends with different aad get
        // different keys, and their confirmations do not match.
        std::string info(kConfirmationInfo);
        info.append(aad);
        // The digest has 32 bytes, so substr(16) is Ka, its second half. The 32 bytes derived from
        // it are split below into 16 for A's key and 16 for B's.
        keys = hkdfSha256(std::string_view(digest).substr(digest.size() / 2), {}, info, 32);
    }
    std::string confirmationA;
    std::string confirmationB;
    if (!keys.empty()) {
        // Each side computes both MACs: one to send and one to expect from the peer.
        confirmationA = hmacSha256(std::string_view(keys).substr(0, 16), transcript);
        confirmationB = hmacSha256(std::string_view(keys).substr(16), transcript);
    }
    // Wiped before the results are tested, so the failing path leaves no key material in these
    // strings either.
    wipe(transcript);
    wipe(digest);
    wipe(keys);
    if (confirmationA.empty() || confirmationB.empty()) return false;
    state_->myConfirmation = std::move(isA ? confirmationA : confirmationB);
    state_->peerConfirmation = std::move(isA ? confirmationB : confirmationA);
    return true;
}

std::string Spake2Party::myConfirmation() const { return state_ ? state_->myConfirmation : std::string(); }

bool Spake2Party::checkPeerConfirmation(std::string_view confirmation) const {
    // Without the empty test, an empty input would equal the empty expected value before finish().
    // The sizes must match because CRYPTO_memcmp reads the same count from both buffers.
    if (!state_ || state_->peerConfirmation.empty() || confirmation.size() != state_->peerConfirmation.size())
        return false;
    return CRYPTO_memcmp(confirmation.data(), state_->peerConfirmation.data(), confirmation.size()) == 0;
}

}  // namespace Oblinor
