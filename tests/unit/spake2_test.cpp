// The pairing exchange: known answers, which mismatches make the confirmations
// fail, and which peer shares are refused.
#include "secure/Hex.h"
#include "secure/Spake2.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>

using namespace Oblinor;

namespace {

using Role = Spake2Party::Role;

// Decodes a hex literal of the tests to raw bytes. It returns a value, so a fatal ASSERT cannot be
// used here: a literal that does not decode records a failure naming the text and yields an empty
// string, and the calling test runs on with that.
std::string bytes(std::string_view hex) {
    const std::optional<std::string> decoded = fromHex(hex);
    EXPECT_TRUE(decoded.has_value()) << hex;
    return decoded.value_or(std::string());
}

// A scalar of 32 bytes big endian with the small value `value`.
std::string smallScalar(unsigned char value) {
    // The other 31 bytes stay zero, so smallScalar(7) is 31 zero bytes and then 0x07.
    // smallScalar(0) has the full length too, which lets a test tell a scalar refused for its
    // value from one refused for its size.
    std::string scalar(32, '\0');
    scalar.back() = static_cast<char>(value);
    return scalar;
}

// The group order n.
const char* const kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// N, uncompressed.
const char* const kNHex =
    "04d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"
    "07d60aa6bfade45008a636337f5168c64d9bd36034808cd564490b1e656edbe7";
// A valid share (X of the first known-answer row).
const char* const kValidShareHex =
    "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9"
    "010153ac33d0d5f2047ffdb1a3e42c9b4e6be662766e1eeb4116988ede5f912c";

}  // namespace

// Both sides are built from fixed scalars instead of random ones, which makes shares and
// confirmations repeatable and comparable with the table. The rows cover both identities present,
// either one empty, and both empty.
TEST(Spake2, MatchesTheKnownAnswersOfRfc9382) {
    // The P-256 / SHA-256 / HKDF / HMAC vectors of RFC 9382, with empty aad.
    struct {
        const char* idA;
        const char* idB;
        // Both parties get the same w; x is the secret of A and y that of B. All three are hex of
        // 32 bytes.
        const char* w;
        const char* x;
        const char* y;
        // Compared as text with what toHex returns, so the digits must be lower case. A share is
        // 65 bytes, 130 digits beginning with the 04 of an uncompressed point; a confirmation is
        // 32 bytes.
        const char* shareA;
        const char* shareB;
        const char* confirmationA;
        const char* confirmationB;
    } const cases[] = {
        {"server", "client", "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f",
         "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729",
         "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be",
         "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9"
         "010153ac33d0d5f2047ffdb1a3e42c9b4e6be662766e1eeb4116988ede5f912c",
         "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d0"
         "9857ccbc522686c83d1852abfa8ed6e4a1155cf8f1543ceca528afb591a1e0b7",
         "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0",
         "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b"},
        {"", "client", "0548d8729f730589e579b0475a582c1608138ddf7054b73b5381c7e883e2efae",
         "403abbe3b1b4b9ba17e3032849759d723939a27a27b9d921c500edde18ed654b",
         "903023b6598908936ea7c929bd761af6039577a9c3f9581064187c3049d87065",
         "04a897b769e681c62ac1c2357319a3d363f610839c4477720d24cbe32f5fd85f44"
         "fb92ba966578c1b712be6962498834078262caa5b441ecfa9d4a9485720e918a",
         "04e0f816fd1c35e22065d5556215c097e799390d16661c386e0ecc84593974a61b"
         "881a8c82327687d0501862970c64565560cb5671f696048050ca66ca5f8cc7fc",
         "47d29e6666af1b7dd450d571233085d7a9866e4d49d2645e2df975489521232b",
         "3313c5cefc361d27fb16847a91c2a73b766ffa90a4839122a9b70a2f6bd1d6df"},
        {"server", "", "626e0cdc7b14c9db3e52a0b1b3a768c98e37852d5db30febe0497b14eae8c254",
         "07adb3db6bc623d3399726bfdbfd3d15a58ea776ab8a308b00392621291f9633",
         "b6a4fc8dbb629d4ba51d6f91ed1532cf87adec98f25dd153a75accafafedec16",
         "04f88fb71c99bfffaea370966b7eb99cd4be0ff1a7d335caac4211c4afd855e2e1"
         "5a873b298503ad8ba1d9cbb9a392d2ba309b48bfd7879aefd0f2cea6009763b0",
         "040c269d6be017dccb15182ac6bfcd9e2a14de019dd587eaf4bdfd353f031101e7"
         "cca177f8eb362a6e83e7d5e729c0732e1b528879c086f39ba0f31a9661bd34db",
         "bc9f9bbe99f26d0b2260e6456e05a86196a3307ec6663a18bf6ac825736533b2",
         "c2370e1bf813b086dff0d834e74425a06e6390f48f5411900276dcccc5a297ec"},
        {"", "", "7bf46c454b4c1b25799527d896508afd5fc62ef4ec59db1efb49113063d70cca",
         "8cef65df64bb2d0f83540c53632de911b5b24b3eab6cc74a97609fd659e95473",
         "d7a66f64074a84652d8d623a92e20c9675c61cb5b4f6a0063e4648a2fdc02d53",
         "04a65b367a3f613cf9f0654b1b28a1e3a8a40387956c8ba6063e8658563890f46c"
         "a1ef6a676598889fc28de2950ab8120b79a5ef1ea4c9f44bc98f585634b46d66",
         "04589f13218822710d98d8b2123a079041052d9941b9cf88c6617ddb2fcc049466"
         "2eea8ba6b64692dc318250030c6af045cb738bc81ba35b043c3dcb46adf6f58d",
         "dfb4db8d48ae5a675963ea5e6c19d98d4ea028d8e898dad96ea19a80ade95dca",
         "d0f0609d1613138d354f7e95f19fb556bf52d751947241e8c7118df5ef0ae175"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("idA='") + c.idA + "' idB='" + c.idB + "'");
        Spake2Party a = Spake2Party::withScalars(Role::A, bytes(c.w), bytes(c.x), c.idA, c.idB);
        Spake2Party b = Spake2Party::withScalars(Role::B, bytes(c.w), bytes(c.y), c.idA, c.idB);
        EXPECT_EQ(toHex(a.share()), c.shareA);
        EXPECT_EQ(toHex(b.share()), c.shareB);
        // Fatal, because confirmations exist only after a successful finish; going on would bury
        // the real failure under four more. Each side takes the other's share, never its own.
        ASSERT_TRUE(a.finish(b.share(), ""));
        ASSERT_TRUE(b.finish(a.share(), ""));
        EXPECT_EQ(toHex(a.myConfirmation()), c.confirmationA);
        EXPECT_EQ(toHex(b.myConfirmation()), c.confirmationB);
        // The crossed check comes on top of the comparison with the table: each side must also
        // work out by itself the value its peer sends.
        EXPECT_TRUE(a.checkPeerConfirmation(b.myConfirmation()));
        EXPECT_TRUE(b.checkPeerConfirmation(a.myConfirmation()));
    }
}

// A gets the same identities and channel in every row, and B is told the row's variation, so each
// failing row differs from the agreeing one in a single respect. The random secrets leave no fixed
// values to compare; sizes and the outcome of the confirmations are checked instead.
TEST(Spake2, ConfirmationsCheckOnlyWhenCodeIdentitiesAndChannelAgree) {
    const std::string controller(64, 'a');  // idA, as fingerprints are
    const std::string device(64, 'b');      // idB
    const std::string channel(32, '\x11');  // aad
    struct {
        const char* name;
        const char* codeA;
        const char* codeB;
        std::string idAOfB;  // the identities B was told
        std::string idBOfB;
        std::string aadOfB;
        // What both directions must give. A mismatch has to be noticed by A and by B, not just by
        // the side that was told something else.
        bool confirms;
    } const cases[] = {
        {"same code", "123456789", "123456789", controller, device, channel, true},
        {"same code written differently", "123-456-789", "123 456 789", controller, device, channel, true},
        {"wrong code", "123456789", "123456780", controller, device, channel, false},
        {"other channel (a man in the middle)", "123456789", "123456789", controller, device,
         std::string(32, '\x22'), false},
        {"no channel on one side", "123456789", "123456789", controller, device, "", false},
        {"identities swapped", "123456789", "123456789", device, controller, channel, false},
        {"other controller", "123456789", "123456789", std::string(64, 'c'), device, channel, false},
        {"other device", "123456789", "123456789", controller, std::string(64, 'c'), channel, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spake2Party a(Role::A, c.codeA, controller, device);
        Spake2Party b(Role::B, c.codeB, c.idAOfB, c.idBOfB);
        ASSERT_EQ(a.share().size(), Spake2Party::kShareSize);
        ASSERT_EQ(b.share().size(), Spake2Party::kShareSize);
        // Expected to succeed in the mismatching rows as well. A wrong code or channel still
        // leaves valid points to compute with, so a true from finish says nothing about agreement;
        // only the confirmation check does.
        ASSERT_TRUE(a.finish(b.share(), channel));
        ASSERT_TRUE(b.finish(a.share(), c.aadOfB));
        ASSERT_EQ(a.myConfirmation().size(), Spake2Party::kConfirmationSize);
        ASSERT_EQ(b.myConfirmation().size(), Spake2Party::kConfirmationSize);
        EXPECT_EQ(a.checkPeerConfirmation(b.myConfirmation()), c.confirms);
        EXPECT_EQ(b.checkPeerConfirmation(a.myConfirmation()), c.confirms);
    }
}

TEST(Spake2, ConfirmationIsCheckedWhole) {
    Spake2Party a(Role::A, "123456789", "a", "b");
    Spake2Party b(Role::B, "123456789", "a", "b");
    // The value has the right length, so an unfinished party must refuse it for having nothing to
    // compare with, not for its size.
    EXPECT_FALSE(a.checkPeerConfirmation(std::string(32, '\0'))) << "before finish";
    EXPECT_TRUE(a.myConfirmation().empty()) << "before finish";
    ASSERT_TRUE(a.finish(b.share(), "channel"));
    ASSERT_TRUE(b.finish(a.share(), "channel"));
    const std::string good = b.myConfirmation();
    std::string flipped = good;
    // Changes the lowest bit of the 32nd byte and nothing else, so a comparison that stopped
    // before the end would accept it.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    struct {
        const char* name;
        std::string confirmation;
        bool accepted;
    } const cases[] = {
        {"the peer's", good, true},
        {"last bit flipped", flipped, false},
        {"truncated", good.substr(0, 31), false},
        {"one byte more", good + '\0', false},
        {"empty", "", false},
        {"its own, reflected", a.myConfirmation(), false},
    };
    // The same party checks every row, the good one first. The later refusals thus also show that
    // an earlier acceptance does not carry over to the next value.
    for (const auto& c : cases) EXPECT_EQ(a.checkPeerConfirmation(c.confirmation), c.accepted) << c.name;
}

// Each bad share goes to a new party in each role, since a refused share uses the party up.
TEST(Spake2, RefusesSharesThatAreNotAPointOfTheCurve) {
    const std::string valid = bytes(kValidShareHex);
    // A valid share is one format byte, 32 bytes of x and 32 bytes of y, so x starts at offset 1
    // and y at 33. The rows below put these parts together again with one thing wrong.
    const std::string x = valid.substr(1, 32);
    const std::string y = valid.substr(33);
    std::string offCurve = valid;
    // For one x just two values of y lie on the curve, y and p - y. Here y ends in 2c and becomes
    // 2d, while p - y ends in d3, so the changed point is neither of them.
    offCurve.back() = static_cast<char>(offCurve.back() ^ 1);
    // The prime p of the P-256 field. As an x it is the smallest value out of range, since
    // coordinates run from 0 to p - 1.
    const std::string fieldPrime = bytes("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    struct {
        const char* name;
        // A std::string and not a C string, because several rows contain zero bytes, which would
        // otherwise cut them short.
        std::string share;
    } const cases[] = {
        {"empty", ""},
        {"identity point", std::string(1, '\0')},
        {"zeros", '\x04' + std::string(64, '\0')},
        {"off the curve", offCurve},
        {"x not below the field prime", '\x04' + fieldPrime + y},
        {"compressed form", '\x02' + x},
        {"hybrid form", '\x06' + x + y},
        {"truncated", valid.substr(0, 64)},
        {"one byte more", valid + '\0'},
        {"garbage", '\x04' + std::string(64, 'A')},
        {"hex text instead of bytes", kValidShareHex},
    };
    for (const auto& c : cases) {
        for (const Role role : {Role::A, Role::B}) {
            SCOPED_TRACE(std::string(c.name) + (role == Role::A ? " (to A)" : " (to B)"));
            Spake2Party party(role, "123456789", "a", "b");
            // Shows that the party was usable to begin with, so the refusal that follows is due to
            // the share.
            ASSERT_FALSE(party.share().empty());
            EXPECT_FALSE(party.finish(c.share, "channel"));
            // OpenSSL keeps a queue of errors per thread, and SSL_get_error looks at it. An entry
            // left here could make a later, healthy TLS operation on this thread look failed.
            // Peeking does not remove the entry.
            EXPECT_EQ(ERR_peek_error(), 0u) << "the refusal leaves no error for a later TLS call";
            EXPECT_TRUE(party.myConfirmation().empty());
            EXPECT_FALSE(party.checkPeerConfirmation(std::string(32, '\0')));
            // This share is well formed, so it is the failed attempt before it that makes the
            // party refuse.
            EXPECT_FALSE(party.finish(valid, "channel")) << "a party makes one attempt only";
        }
    }
}

TEST(Spake2, RefusesAShareThatUnblindsToTheIdentity) {
    // With w = 1, N sent to A (or M to B) leaves K = x * identity.
    const std::string n = bytes(kNHex);
    // A takes w * N off the share it receives. With w = 1 and the share N that is N - N, the
    // identity, and multiplying by the secret 7 leaves it the identity: a key that would not
    // depend on the secret at all.
    Spake2Party a = Spake2Party::withScalars(Role::A, smallScalar(1), smallScalar(7), "a", "b");
    ASSERT_FALSE(a.share().empty());
    EXPECT_FALSE(a.finish(n, ""));

    // The counterpart with w = 2: N - 2N = -N, which is not the identity, so the same share is
    // accepted. The refusal above therefore comes from the unblinded result and not from a ban on
    // N.
    Spake2Party other = Spake2Party::withScalars(Role::A, smallScalar(2), smallScalar(7), "a", "b");
    EXPECT_TRUE(other.finish(n, "")) << "N itself is a valid share";
}

// Building a party reports no error. Bad scalars show as an empty share, after which finish fails
// and no confirmation appears, so a caller can test the share before sending it. The row with the
// short w still has the value 1, in 31 bytes, and is refused for its length; the order n is the
// first value past the range and equals zero modulo n.
TEST(Spake2, UnusableWithoutValidScalars) {
    struct {
        const char* name;
        std::string w;
        std::string secret;
    } const cases[] = {
        {"w zero", smallScalar(0), smallScalar(7)},
        {"w the order", bytes(kOrderHex), smallScalar(7)},
        {"w short", smallScalar(1).substr(1), smallScalar(7)},
        {"secret zero", smallScalar(1), smallScalar(0)},
        {"secret empty", smallScalar(1), ""},
    };
    for (const auto& c : cases) {
        Spake2Party party = Spake2Party::withScalars(Role::A, c.w, c.secret, "a", "b");
        EXPECT_TRUE(party.share().empty()) << c.name;
        // The peer's share is a valid one here, so the failure is the party's own.
        EXPECT_FALSE(party.finish(bytes(kValidShareHex), "")) << c.name;
        EXPECT_TRUE(party.myConfirmation().empty()) << c.name;
    }
}

TEST(Spake2, SharesAreFreshEachTime) {
    Spake2Party first(Role::A, "123456789", "a", "b");
    Spake2Party second(Role::A, "123456789", "a", "b");
    // Asking twice must give the same bytes: the secret is drawn once per party, and finish has to
    // work with the share that was sent. Two parties differ although code, role and identities are
    // equal.
    EXPECT_EQ(first.share(), first.share());
    EXPECT_NE(first.share(), second.share());
}

// Dashes and spaces go wherever they stand, at the ends and in runs too. Other characters stay, as
// the underscore does, and a code made of separators alone becomes empty.
TEST(Spake2, CodesCompareWithoutDashesAndSpaces) {
    struct {
        const char* code;
        const char* normalised;
    } const cases[] = {
        {"123-456-789", "123456789"},
        {"123 456 789", "123456789"},
        {" 1-2 3--456789 ", "123456789"},
        {"123456789", "123456789"},
        {"12_3", "12_3"},
        {"- -", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalisePairingCode(c.code), c.normalised) << c.code;
}

TEST(Spake2, PasswordScalarComesFromTheNormalisedCode) {
    // HKDF-SHA256(ikm = code, salt = "oblinor pairing", info = "w", 64 bytes) mod n,
    // computed independently.
    EXPECT_EQ(toHex(pairingPasswordScalar("123456789")),
              "929c5d1f3be9b5bdf9d5de8574ea827a1d32cb29c46b31c5748cecfc9a0ec9ab");
    // The zeros are characters fed to the derivation, not a number, so this code gives an ordinary
    // scalar and not zero.
    EXPECT_EQ(toHex(pairingPasswordScalar("000-000-000")),
              "05fd640d47a227fe0948c7023f0e5b559394faf9a17f47fe1d404747e6d2bddb");
    EXPECT_EQ(pairingPasswordScalar("123-456-789"), pairingPasswordScalar("123456789"));
    EXPECT_NE(pairingPasswordScalar("123456780"), pairingPasswordScalar("123456789"));
    // With nothing left after normalising there is no scalar, and the result is empty instead of
    // one derived from an empty code.
    EXPECT_TRUE(pairingPasswordScalar("").empty());
    EXPECT_TRUE(pairingPasswordScalar(" - ").empty());
    // The empty scalar carries through to the party: "--" leaves it without a share, and finish
    // refuses even a valid one.
    Spake2Party noCode(Role::B, "--", "a", "b");
    EXPECT_TRUE(noCode.share().empty());
    EXPECT_FALSE(noCode.finish(bytes(kValidShareHex), ""));
}
