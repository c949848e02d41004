/*
 * Lists, adds and deletes certificates in a named machine store from the command line. The
 * dispatcher at the end picks the action by its first word and the exact word count, and the store
 * itself is reached through MachineCertStore, whose calls return 0 on success and an error number
 * otherwise. Thumbprints are raw bytes inside and hexadecimal text outside, so what list and add
 * print can be handed to del.
 */
#include "KyvsimVerb.h"

#include "platform/certs/MachineCertStore.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

namespace {
using namespace kyv::platform;

const char* const kUsage = "usage: kyvsim cert list STORE | add STORE FILE | del STORE THUMBPRINT\n";

std::string hex(const std::string& bytes)
{
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char digits[3];
    // Unsigned, or a byte such as 0xE9 would widen to ffffffe9 and be cut to "ff".
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

// The 20 bytes of a thumbprint written as 40 hexadecimal digits (either case).
std::optional<std::string> thumbprintBytes(const std::string& text)
{
    if (text.size() != 40)
        return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        // Both characters are checked first because std::stoi alone would take a sign or a space,
        // as in "+5". A pair such as "aF" becomes the byte 175.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return std::nullopt;
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

int list(const std::string& store)
{
    std::vector<MachineCertStore::Certificate> certificates;
    if (uint32_t error = MachineCertStore::list(store, certificates)) {
        std::cerr << "CertOpenStore " << store << ": " << error << "\n";
        // Hands back the store's own error number, where add and del return 1.
        return static_cast<int>(error);
    }
    for (const auto& certificate : certificates)
        std::cout << hex(certificate.thumbprint) << '\t' << certificate.subject << '\t' << certificate.issuer << '\n';
    return 0;
}

// The file's certificate (PEM, else DER) into the store, as the product's
// own adds write it; an identical one already there stays.
int add(const std::string& store, const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << file << "\n";
        return 1;
    }
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The marker may stand anywhere in the file, so text ahead of it does not matter; without it
    // the whole content is taken as DER.
    const std::optional<std::string> der =
        content.find("-----BEGIN CERTIFICATE-----") != std::string::npos ? MachineCertStore::derFromPem(content) : content;
    // A PEM text that yields no DER never reaches the store and is reported as a bad encoding.
    const uint32_t error = der ? MachineCertStore::add(store, *der) : MachineCertStore::kBadEncoding;
    if (error) {
        std::fprintf(stderr, "CertAddEncodedCertificateToStore %s: 0x%08X\n", store.c_str(), error);
        return 1;
    }
    // Only reached after the store took the bytes, so der holds a value here.
    std::cout << hex(MachineCertStore::parse(*der)->thumbprint) << '\n';
    return 0;
}

int del(const std::string& store, const std::string& thumbprint)
{
    // The thumbprint is checked before the store is touched: 2 means it was badly written, 1 that
    // the store reported an error.
    const std::optional<std::string> bytes = thumbprintBytes(thumbprint);
    if (!bytes) {
        std::cerr << "not a thumbprint of 40 hexadecimal digits: " << thumbprint << "\n";
        return 2;
    }
    if (uint32_t error = MachineCertStore::remove(store, *bytes)) {
        std::fprintf(stderr, "CertDeleteCertificateFromStore %s: 0x%08X\n", store.c_str(), error);
        return 1;
    }
    return 0;
}

int cert(const std::vector<std::string>& args)
{
    if (args.size() == 2 && args[0] == "list")
        return list(args[1]);
    if (args.size() == 3 && args[0] == "add")
        return add(args[1], args[2]);
    if (args.size() == 3 && args[0] == "del")
        return del(args[1], args[2]);
    std::cerr << kUsage;
    return 2;
}

KyvsimVerb certVerb("cert", "list STORE | add STORE FILE | del STORE THUMBPRINT", cert);

} // namespace
