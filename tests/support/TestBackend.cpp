#include "support/TestBackend.h"

namespace {

kyv::platform::LocalBackend::Options options(std::optional<TestBackend::Authority> issuer, const std::string& hostName)
{
    kyv::platform::LocalBackend::Options options;
    options.issuer = std::move(issuer);
    options.names = {hostName};
    return options;
}

} // namespace

TestBackend::TestBackend() : LocalBackend(options(std::nullopt, "localhost"))
{
}

TestBackend::TestBackend(const Authority& issuer) : LocalBackend(options(issuer, "localhost"))
{
}

TestBackend::TestBackend(const Authority& issuer, const std::string& hostName) : LocalBackend(options(issuer, hostName))
{
}

std::string TestBackend::host() const
{
    return "localhost:" + std::to_string(port());
}
