#include "secure/TlsContext.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace Oblinor {

namespace {

constexpr char kPairingExporterLabel[] = "EXPORTER-oblinor-pairing";
constexpr std::size_t kReadBufferBytes = 64 * 1024;

// Self-signed certificates do not chain to anything; whether the peer is
// trusted is decided on its fingerprint once the handshake is done.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

SslContextPtr makeContext(const SSL_METHOD* method, const Identity& identity, std::string& error) {
    SslContextPtr context(SSL_CTX_new(method));
    if (!context) {
        error = "cannot make a TLS context";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION);
    // Our connections are written in pieces and may be retried with another
    // buffer after a partial write.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                        SSL_MODE_RELEASE_BUFFERS);
    // Reads take what the socket holds, several records at a time, instead
    // of a record's header and then its body: half the system calls of a
    // transfer. Idle connections give the buffer back (RELEASE_BUFFERS).
    // Readers must then ask SSL_has_pending, not SSL_pending, before they
    // wait on the socket.
    SSL_CTX_set_read_ahead(context.get(), 1);
    SSL_CTX_set_default_read_buffer_len(context.get(), kReadBufferBytes);
    BioPtr certificateBio(BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())));
    BioPtr keyBio(BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())));
    X509Ptr certificate(certificateBio ? PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr) : nullptr);
    KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate || !key || SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
        ERR_clear_error();
        error = "cannot use the identity for TLS";
        return nullptr;
    }
    return context;
}

}  // namespace

SslContextPtr makeServerTlsContext(const Identity& identity, std::string& error) {
    SslContextPtr context = makeContext(TLS_server_method(), identity, error);
    if (!context) return nullptr;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
    // Tickets would let a client resume without showing its certificate again
    // in a later handshake; every connection proves its identity afresh.
    SSL_CTX_set_num_tickets(context.get(), 0);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    return context;
}

SslContextPtr makeClientTlsContext(const Identity& identity, std::string& error) {
    SslContextPtr context = makeContext(TLS_client_method(), identity, error);
    if (!context) return nullptr;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, acceptAnyCertificate);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    return context;
}

std::string peerFingerprint(SSL* ssl) {
    if (ssl == nullptr) return {};
    return fingerprintOf(SSL_get0_peer_certificate(ssl));
}

std::string pairingChannelBinding(SSL* ssl) {
    unsigned char binding[32];
    if (ssl == nullptr || SSL_export_keying_material(ssl, binding, sizeof binding, kPairingExporterLabel,
                                                     sizeof kPairingExporterLabel - 1, nullptr, 0, 0) != 1) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(binding), sizeof binding);
}

}  // namespace Oblinor
