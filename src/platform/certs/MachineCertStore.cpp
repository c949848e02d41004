#include "platform/certs/MachineCertStore.h"

#include "platform/host/SimRoot.h"

#include <fstream>
#include <system_error>

namespace kyv::platform {

namespace {

const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::filesystem::path bundlePath()
{
    return SimRoot::hostDir() / "certstore" / "Root.pem";
}

} // namespace

std::optional<std::filesystem::path> MachineCertStore::rootBundle()
{
    std::error_code ec;
    auto path = bundlePath();
    if (!std::filesystem::exists(path, ec))
        return std::nullopt;
    return path;
}

bool MachineCertStore::addRoot(std::string_view pem)
{
    auto path = bundlePath();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!std::filesystem::exists(path, ec) && std::filesystem::exists(kSystemBundle, ec)) {
        std::filesystem::copy_file(kSystemBundle, path, ec);
        if (ec)
            return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << '\n' << pem << '\n';
    return static_cast<bool>(out.flush());
}

} // namespace kyv::platform
