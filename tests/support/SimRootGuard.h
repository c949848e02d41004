#pragma once

#include <filesystem>
#include <string>

// A fresh simulated root for one test: made under the system temporary
// folder, installed with SimInstall, named by KYV_SIM_ROOT while the guard
// lives, and removed afterwards. Tests never touch the real machine.
class SimRootGuard {
public:
    SimRootGuard();
    ~SimRootGuard();
    SimRootGuard(const SimRootGuard&) = delete;
    SimRootGuard& operator=(const SimRootGuard&) = delete;

    const std::filesystem::path& root() const { return m_root; }

    // A built program of the product (build/bin), for tests that run one.
    static std::filesystem::path binary(const std::string& name);

private:
    void restoreEnvironment() const;

    std::filesystem::path m_root;
    std::string m_previous;
    bool m_hadPrevious = false;
    bool m_borrowed = false;
};
