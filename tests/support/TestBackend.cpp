/*
 * Maps the constructors a test can call onto a single LocalBackend options value; the base class
 * does the serving.
 */
#include "support/TestBackend.h"

namespace {

kyv::platform::LocalBackend::Options options(std::optional<TestBackend::Authority> issuer, const std::string& hostName,
                                             const std::string& address = "127.0.0.1")
{
    kyv::platform::LocalBackend::Options options;
    // Without an issuer this stays empty, which is how the default constructor asks for a CA of
    // its own.
    options.issuer = std::move(issuer);
    options.names = {hostName};
    options.address = address;
    return options;
}

} // namespace

TestBackend::TestBackend() : LocalBackend(options(std::nullopt, "localhost"))
{
}

TestBackend::TestBackend(const Authority& issuer) : LocalBackend(options(issuer, "localhost"))
{
}

TestBackend::TestBackend(const Authority& issuer, const std::string& hostName, const std::string& address) : LocalBackend(options(issuer, hostName, address))
{
}

std::string TestBackend::host() const
{
    return "localhost:" + std::to_string(port());
}
