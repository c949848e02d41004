/*
 * Records who signed a file's content and lists those records. Signing maps the path to the host,
 * takes the content's digest and writes one row to trust_records in a transaction; listing reads
 * the same table back in digest order. A row holds the digest and not the path, so it says nothing
 * about where the file lies.
 */
#include "KyvsimVerb.h"

#include "platform/host/WinPath.h"
#include "platform/trust/TrustTables.h"
#include "platform/trust/WinTrust.h"

#include <iostream>

namespace {
using namespace kyv::platform;

int usage()
{
    std::cerr << "usage: kyvsim trust sign FILE --subject NAME [--untrusted-root] | trust list\n";
    return 2;
}

// "trust sign FILE --subject NAME [--untrusted-root]": the file's present
// content is signed by NAME; "trust list": digest, subject and chain.
int trust(const std::vector<std::string>& args)
{
    if (args.size() == 1 && args[0] == "list") {
        HostState::of(TrustTables::kTables).read([](HostState::Tx& tx) {
            for (const auto& row : tx.query("SELECT sha256, subject, trusted_root FROM trust_records ORDER BY sha256"))
                std::cout << row[0].value_or("") << '\t' << row[1].value_or("") << '\t'
                          << (row[2].value_or("0") != "0" ? "trusted" : "untrusted-root") << '\n';
        });
        return 0;
    }
    // The shortest form has four words, so args[1] and args[3] exist past this check.
    if (args.size() < 4 || args[0] != "sign" || args[2] != "--subject")
        return usage();
    bool trustedRoot = true;
    for (size_t i = 4; i < args.size(); ++i) {
        if (args[i] != "--untrusted-root")
            return usage();
        trustedRoot = false;
    }
    // A Windows path (with its drive) or a host path.
    const bool windows = args[1].size() >= 2 && args[1][1] == ':';
    // "C:\x.exe" has its colon second and is mapped; "/tmp/x.exe" is used as it stands.
    const std::string hostPath = windows ? WinPath::toHost(args[1]).string() : args[1];
    const std::string digest = WinTrust::contentDigest(hostPath);
    // An empty digest is taken as an unreadable file, before anything is written.
    if (digest.empty()) {
        std::cerr << "kyvsim trust: cannot read " << args[1] << "\n";
        return 2;
    }
    HostState::of(TrustTables::kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT OR REPLACE INTO trust_records(sha256, subject, trusted_root) VALUES(?, ?, ?)",
                {digest, args[3], std::string(trustedRoot ? "1" : "0")});
    });
    return 0;
}

KyvsimVerb trustVerb("trust", "sign FILE --subject NAME [--untrusted-root] | list", trust);

} // namespace
