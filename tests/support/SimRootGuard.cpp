#include "support/SimRootGuard.h"

#include "platform/sim/SimInstall.h"
#include "platform/host/SimRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

SimRootGuard::SimRootGuard()
{
    // A death test's child (run anew by the "threadsafe" style) ends without
    // destructors: it works in its parent's root, which the parent removes.
    // The style may be chosen only after this guard is made, so the child is
    // told by the flag its parent hands it.
    if (const char* parents = std::getenv(kyv::platform::SimRoot::kEnvName);
        parents && !GTEST_FLAG_GET(internal_run_death_test).empty()) {
        m_root = parents;
        m_borrowed = true;
        return;
    }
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
    if (m_borrowed)
        return;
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
