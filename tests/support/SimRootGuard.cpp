#include "support/SimRootGuard.h"

#include "platform/sim/SimInstall.h"
#include "platform/host/SimRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string procText(pid_t pid, const char* file)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The programs started with this root, other than the test itself.
std::vector<pid_t> programsIn(const fs::path& root)
{
    const std::string wanted = std::string(kyv::platform::SimRoot::kEnvName) + "=" + root.string();
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid())
            continue;
        const std::string environment = procText(pid, "environ");
        for (size_t at = 0; at < environment.size();) {
            const size_t next = environment.find('\0', at);
            if (environment.compare(at, next - at, wanted) == 0) {
                found.push_back(pid);
                break;
            }
            at = next == std::string::npos ? next : next + 1;
        }
    }
    return found;
}

bool ended(pid_t pid)
{
    const std::string stat = procText(pid, "stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// A program still running in the root would go on writing into it after it
// is removed, and the folder would outlive the test: a crash handler that
// follows its client's exit a moment later, a service the test's program
// started, a child nobody waited for. Such programs are ended first, and
// named, for the test that left one behind. All are stopped before any is
// ended: one ended while another still ran could be started again by it
// after the scan (the service manager restarts a service whose process
// ended at the next status query, the watchdog's say), and the new one
// would make the root again (the host state creates its folder). Scans
// repeat until they find no program not yet stopped.
void endProgramsIn(const fs::path& root)
{
    std::vector<pid_t> stopped;
    for (int rounds = 0; rounds < 100; ++rounds) {
        bool found = false;
        for (pid_t pid : programsIn(root)) {
            if (std::find(stopped.begin(), stopped.end(), pid) != stopped.end())
                continue;
            ::kill(pid, SIGSTOP);
            stopped.push_back(pid);
            found = true;
        }
        if (!found)
            break;
    }
    for (pid_t pid : stopped) {
        std::string command = procText(pid, "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        std::cerr << "SimRootGuard: ending " << pid << " (" << command << "), still running in " << root << "\n";
        ::kill(pid, SIGKILL);
    }
    for (pid_t pid : stopped)
        for (int waits = 0; waits < 1000 && !ended(pid); ++waits)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void removeRoot(const fs::path& root)
{
    endProgramsIn(root);
    std::error_code ec;
    fs::remove_all(root, ec);
    if (ec)
        std::cerr << "SimRootGuard: cannot remove " << root << ": " << ec.message() << "\n";
}

} // namespace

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
    try {
        kyv::platform::SimInstall::init();
    } catch (...) {
        // No destructor runs for a guard that was never made.
        restoreEnvironment();
        removeRoot(m_root);
        throw;
    }
}

SimRootGuard::~SimRootGuard()
{
    if (m_borrowed)
        return;
    restoreEnvironment();
    removeRoot(m_root);
}

void SimRootGuard::restoreEnvironment() const
{
    if (m_hadPrevious)
        setenv(kyv::platform::SimRoot::kEnvName, m_previous.c_str(), 1);
    else
        unsetenv(kyv::platform::SimRoot::kEnvName);
}

std::filesystem::path SimRootGuard::binary(const std::string& name)
{
    const char* dir = std::getenv("KYV_BIN_DIR");
    return std::filesystem::path(dir ? dir : KYV_DEFAULT_BIN_DIR) / name;
}
