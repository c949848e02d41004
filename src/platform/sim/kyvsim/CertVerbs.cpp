#include "KyvsimVerb.h"

#include "platform/certs/MachineCertStore.h"

#include <cstdio>
#include <iostream>

namespace {
using namespace kyv::platform;

std::string hex(const std::string& bytes)
{
    std::string out;
    char digits[3];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

// "cert list STORE": thumbprint, subject and issuer of each certificate, tab-separated.
int cert(const std::vector<std::string>& args)
{
    if (args.size() != 2 || args[0] != "list") {
        std::cerr << "usage: kyvsim cert list STORE\n";
        return 2;
    }
    std::vector<MachineCertStore::Certificate> certificates;
    if (uint32_t error = MachineCertStore::list(args[1], certificates)) {
        std::cerr << "CertOpenStore " << args[1] << ": " << error << "\n";
        return static_cast<int>(error);
    }
    for (const auto& certificate : certificates)
        std::cout << hex(certificate.thumbprint) << '\t' << certificate.subject << '\t' << certificate.issuer << '\n';
    return 0;
}

KyvsimVerb certVerb("cert", "list STORE", cert);

} // namespace
