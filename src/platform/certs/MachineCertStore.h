#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// The local machine's certificate stores ("ROOT", "MY", ...), as CryptoAPI
// opens them, shared by every program of the simulated machine. What the
// ROOT store holds is what TLS clients trust: the simulated machine trusts
// the host's system roots until a root is added; from then on its own
// bundle (the system roots plus the stored ones) lives in the simulated root.
class MachineCertStore {
public:
    // CRYPT_E_ASN1_BADTAG: the bytes are no DER certificate.
    static constexpr uint32_t kBadEncoding = 0x8009310B;
    // CRYPT_E_NOT_FOUND: no such certificate in the store.
    static constexpr uint32_t kNotFound = 0x80092004;

    // One certificate as the store enumerates it.
    struct Certificate {
        std::string der;
        // CERT_NAME_SIMPLE_DISPLAY_TYPE of the subject and of the issuer.
        std::string subject;
        std::string issuer;
        // SHA-1 of the DER bytes, 20 bytes.
        std::string thumbprint;
    };

    // The simulated machine's bundle, or nothing while it trusts the system roots.
    static std::optional<std::filesystem::path> rootBundle();

    // Trusts one more root (PEM text).
    static bool addRoot(std::string_view pem);

    // The DER bytes of the first certificate of PEM text; nothing when it
    // holds none.
    static std::optional<std::string> derFromPem(std::string_view pem);

    // True for the system store names of the local machine.
    static bool storeExists(std::string_view store);

    // CertAddEncodedCertificateToStore with CERT_STORE_ADD_USE_EXISTING: an
    // identical certificate already there stays and the add succeeds. 0 or
    // the Windows error number.
    static uint32_t add(std::string_view store, std::string_view der);

    // The add of a certificate with its private key (a PKCS#12 import): the
    // key (DER) is kept beside the certificate and goes with it.
    static uint32_t addWithKey(std::string_view store, std::string_view der, std::string_view keyDer);
    // The private key kept with a certificate (thumbprint of 20 bytes).
    static std::optional<std::string> privateKey(std::string_view store, std::string_view thumbprint);

    // The store's certificates in enumeration order (the order they were
    // added); 0 or the Windows error number.
    static uint32_t list(std::string_view store, std::vector<Certificate>& out);

    // CertDeleteCertificateFromStore of the certificate with this thumbprint
    // (20 bytes); kNotFound when the store lacks it.
    static uint32_t remove(std::string_view store, std::string_view thumbprint);

    // Parses DER bytes; nothing when they are no X.509 certificate.
    static std::optional<Certificate> parse(std::string_view der);
};

} // namespace kyv::platform
