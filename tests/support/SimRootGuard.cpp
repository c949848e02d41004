#include "support/SimRootGuard.h"

#include "platform/sim/SimInstall.h"
#include "platform/host/SimRoot.h"

#include <cstdlib>
#include <stdexcept>

SimRootGuard::SimRootGuard()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kyvsim-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a simulated root");
    m_root = pattern;
    if (const char* previous = std::getenv(kyv::platform::SimRoot::kEnvName)) {
        m_previous = previous;
        m_hadPrevious = true;
    }
    setenv(kyv::platform::SimRoot::kEnvName, m_root.c_str(), 1);
    kyv::platform::SimInstall::init();
}

SimRootGuard::~SimRootGuard()
{
    if (m_hadPrevious)
        setenv(kyv::platform::SimRoot::kEnvName, m_previous.c_str(), 1);
    else
        unsetenv(kyv::platform::SimRoot::kEnvName);
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

std::filesystem::path SimRootGuard::binary(const std::string& name)
{
    const char* dir = std::getenv("KYV_BIN_DIR");
    return std::filesystem::path(dir ? dir : KYV_DEFAULT_BIN_DIR) / name;
}
