// TLS pieces of the RTSP sessions over GIO.
#include "rtsp/TlsSupport.h"

namespace Quarnel::rtsp {

std::string tlsUnavailable() {
    if (g_tls_backend_supports_tls(g_tls_backend_get_default())) return std::string();
    return "GIO has no TLS backend (the glib-networking package provides it)";
}

GTlsCertificate* identityCertificate(const TlsIdentity& identity, std::string& failure) {
    // Checked up front, because GIO can build a certificate from PEM text that has no key, and the
    // lack would show only later.
    if (identity.privateKeyPem.empty()) {
        failure = "the TLS identity has no private key";
        return nullptr;
    }
    // GIO reads the certificate and its key from one PEM text.
    const std::string pem = identity.certificatePem + "\n" + identity.privateKeyPem;
    GError* error = nullptr;
    // A length of -1 means the text ends at its null byte. The caller owns the new reference.
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (certificate == nullptr) {
        failure = std::string("the TLS certificate or key does not parse: ") + (error ? error->message : "");
        if (error) g_error_free(error);
    }
    return certificate;
}

std::string fingerprintOf(GTlsCertificate* certificate) {
    if (certificate == nullptr) return std::string();
    GByteArray* der = nullptr;
    // The property getter hands out a reference of its own to the DER bytes, which is released
    // below once the digest is made.
    g_object_get(certificate, "certificate", &der, nullptr);
    if (der == nullptr) return std::string();
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, der->data, der->len);
    g_byte_array_unref(der);
    std::string fingerprint = hex ? hex : "";
    g_free(hex);
    return fingerprint;
}

bool trusts(const TlsIdentity& identity, const std::string& fingerprint) {
    // An empty fingerprint, as from a missing certificate, is refused before trustPeer is asked.
    return !fingerprint.empty() && identity.trustPeer && identity.trustPeer(fingerprint);
}

namespace {

// The parent must stay the first member: GObject and the casts below treat a pointer to this
// struct as a pointer to its parent.
struct CertificateInteraction {
    GTlsInteraction parent;
    GTlsCertificate* certificate;
};

struct CertificateInteractionClass {
    GTlsInteractionClass parent;
};

// Sets the certificate on the connection itself; the HANDLED result then tells GIO that the
// request has been met.
GTlsInteractionResult requestCertificate(GTlsInteraction* interaction, GTlsConnection* connection,
                                         GTlsCertificateRequestFlags, GCancellable*, GError**) {
    g_tls_connection_set_certificate(connection, reinterpret_cast<CertificateInteraction*>(interaction)->certificate);
    return G_TLS_INTERACTION_HANDLED;
}

// Set when the class is initialised, which happens before the first instance exists, so
// finalizeInteraction can rely on it.
GObjectClass* parentClass = nullptr;

// Drops our reference to the certificate first and chains up last, because the parent's finalize
// ends the object's life. g_clear_object accepts a null certificate.
void finalizeInteraction(GObject* object) {
    g_clear_object(&reinterpret_cast<CertificateInteraction*>(object)->certificate);
    parentClass->finalize(object);
}

GType certificateInteractionType() {
    // A type name can be registered only once per process; the static local does it on the first
    // call, even when several threads arrive together.
    static const GType type = [] {
        return g_type_register_static_simple(
            G_TYPE_TLS_INTERACTION, "QuarnelCertificateInteraction", sizeof(CertificateInteractionClass),
            [](gpointer klass, gpointer) {
                parentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
                G_OBJECT_CLASS(klass)->finalize = finalizeInteraction;
                G_TLS_INTERACTION_CLASS(klass)->request_certificate = requestCertificate;
            },
            sizeof(CertificateInteraction), nullptr, static_cast<GTypeFlags>(0));
    }();
    return type;
}

}  // namespace

// GIO runs the request on the main context that was the thread's default
// when the interaction was made, and waits for it there: make it on a
// thread whose context runs (the session's loop).
GTlsInteraction* certificateInteraction(GTlsCertificate* certificate) {
    auto* interaction =
        static_cast<CertificateInteraction*>(g_object_new(certificateInteractionType(), nullptr));
    // Takes a reference of its own, so the caller may release the certificate while the
    // interaction lives on.
    interaction->certificate = G_TLS_CERTIFICATE(g_object_ref(certificate));
    return G_TLS_INTERACTION(interaction);
}

}  // namespace Quarnel::rtsp
