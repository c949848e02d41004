#pragma once

#include <string>

// The agent's bridge CA as the agent stores it in "sharedSecret": Base64 of
// a 16-byte IV followed by the AES-256-CBC ciphertext of the PEM, under the
// key SHA-256(UDID + shared constant). The core and the updater trust the
// bridge through it.
class SharedSecret {
public:
    static constexpr const char* kPemBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr const char* kPemEnd = "-----END CERTIFICATE-----";

    // The PEM text; empty when the UDID is empty or the text does not open
    // to a PEM certificate.
    static std::string unwrap(const std::string& udid, const std::string& wrapped);
};
