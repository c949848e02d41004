#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The core's certificate module: the product's CA in the machine's trusted
// roots and in the certificate database of every Firefox profile, the
// gateways' certificates in the machine stores, and fingerprints. Each
// function logs its own outcome.
namespace Certificates {

// The SHA-1 of the certificate's DER bytes as 40 lower-case hex digits: the
// store's thumbprint in lower case and the form of the setting "injf".
std::string sha1Fingerprint(std::string certificate);
std::string bytesToHex(const unsigned char* bytes, size_t count);

// True when the store holds the certificate (PEM text) afterwards.
bool addCertificateToStore(std::string certificate, std::string store);
// True when a certificate whose fingerprint occurs in the text was deleted.
bool removeCertificateByFingerprint(std::string fingerprint, std::string store);
// Deletes the certificates issued under the gateways' issuer name.
void removeOldCertificates(std::string store);

// Adds the CA to, or removes it from, the trusted roots and every Firefox
// profile. Removing a CA that is already gone from a place counts as removed.
bool addRemoveCA(std::string certificate, std::string fingerprint, bool add);
// Removes the CA named by "injf"; true when there was none or it is gone.
bool uninstallCA();

// How long a certutil run may stay silent and last in all; tests shorten them.
struct CommandLimits {
    int64_t idleNs;
    int64_t totalNs;
};
void setCommandLimits(CommandLimits limits);
CommandLimits defaultCommandLimits();

} // namespace Certificates
