/*
 * Keeps a key and its certificate on disk as two PEM files and turns certificates into SHA-256
 * fingerprints. loadOrCreateIdentity() reads both files first: with neither there, makeIdentity()
 * builds a pair in memory and it is written out; with both there, they are parsed and checked
 * against each other. Either way the fingerprint is computed from the certificate, not stored.
 * Failures in loading or making come back as an empty result with a message in `error`.
 */
#include "secure/Identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "secure/OpenSslPointers.h"
#include "secure/StateFiles.h"

namespace Oblinor {

namespace {

// 7300 days, counted from the moment of making; leap days leave this about five days short of
// twenty calendar years.
constexpr long kValidDays = 20 * 365;

// BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the bytes are copied out
// while the BIO still lives.
std::string pemOf(const BioPtr& bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Takes the oldest queued error and clears the rest, so that a later failure does not report them
// as its own.
std::string lastOpenSslError() {
    char text[256] = "unknown error";
    const unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

X509Ptr certificateFromPem(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr keyFromPem(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::optional<Identity> makeIdentity(std::string& error) {
    KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr certificate(X509_new());
    BignumPtr serial(BN_new());
    // 127 random bits keep the serial positive and within 16 bytes. Validity starts one day back,
    // so a peer whose clock runs up to a day behind still accepts the certificate.
    if (!key || !certificate || !serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) ||
        !X509_set_version(certificate.get(), X509_VERSION_3) ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 60 * 60) ||
        !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kValidDays, 0, nullptr) ||
        !X509_set_pubkey(certificate.get(), key.get())) {
        error = "cannot make a key pair: " + lastOpenSslError();
        return std::nullopt;
    }
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const unsigned char commonName[] = "oblinor";
    // Issuer equals subject, as in any self-signed certificate. Signing comes last because the
    // signature covers the fields set above.
    if (!X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0) ||
        !X509_set_issuer_name(certificate.get(), name) || !X509_sign(certificate.get(), key.get(), EVP_sha256())) {
        error = "cannot sign the certificate: " + lastOpenSslError();
        return std::nullopt;
    }
    BioPtr keyPem(BIO_new(BIO_s_mem()));
    BioPtr certificatePem(BIO_new(BIO_s_mem()));
    if (!keyPem || !certificatePem ||
        !PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
        !PEM_write_bio_X509(certificatePem.get(), certificate.get())) {
        error = "cannot encode the identity: " + lastOpenSslError();
        return std::nullopt;
    }
    return Identity{pemOf(certificatePem), pemOf(keyPem), fingerprintOf(certificate.get())};
}

}  // namespace

std::string fingerprintOf(X509* certificate) {
    if (certificate == nullptr) return {};
    unsigned char* der = nullptr;
    // With a null `der` OpenSSL allocates the buffer itself, which is why it goes back through
    // OPENSSL_free.
    const int size = i2d_X509(certificate, &der);
    if (size <= 0) return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(size), digest);
    OPENSSL_free(der);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // High half first: byte 0xaf gives 'a' then 'f', so 32 digest bytes make 64 characters.
    for (unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

std::string fingerprintOfPem(const std::string& certificatePem) {
    return fingerprintOf(certificateFromPem(certificatePem).get());
}

std::optional<Identity> loadOrCreateIdentity(const std::string& directory, std::string& error) {
    if (!ensurePrivateDirectory(directory, error)) return std::nullopt;
    const std::string keyPath = directory + "/identity.key";
    const std::string certificatePath = directory + "/identity.crt";
    // An empty result without an error is taken below as a missing file, so a message left here by
    // the caller would look like a read failure.
    error.clear();
    std::optional<std::string> keyPem = readPrivateFile(keyPath, error);
    if (!error.empty()) return std::nullopt;
    std::optional<std::string> certificatePem = readPrivateFile(certificatePath, error);
    if (!error.empty()) return std::nullopt;

    if (!keyPem && !certificatePem) {
        std::optional<Identity> made = makeIdentity(error);
        // The certificate is written last: a crash in between leaves a key
        // alone, which the next start reports instead of replacing it.
        if (!made || !writePrivateFile(keyPath, made->privateKeyPem, error) ||
            !writePrivateFile(certificatePath, made->certificatePem, error)) {
            return std::nullopt;
        }
        return made;
    }
    if (!keyPem || !certificatePem) {
        error = "identity in " + directory + " is incomplete: identity.key and identity.crt must both be there";
        return std::nullopt;
    }
    X509Ptr certificate = certificateFromPem(*certificatePem);
    KeyPtr key = keyFromPem(*keyPem);
    // Both files may parse and still not belong together, for instance when only one was replaced.
    if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        error = "identity in " + directory + " does not parse, or its key does not match its certificate";
        return std::nullopt;
    }
    return Identity{*certificatePem, *keyPem, fingerprintOf(certificate.get())};
}

}  // namespace Oblinor
