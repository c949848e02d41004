/*
 * Puts a built core program into the simulated product folder, starts it as a plain process and
 * stops it again on destruction. The constructor prepares files, settings, device data and service
 * entries first, because the core is launched last and may read them at once. A SimRootGuard must
 * exist before construction and outlive the object, since the paths are resolved inside its root.
 */
#include "InstalledCore.h"

#include "platform/registry/AppSettings.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceSecurity.h"
#include "platform/host/WinPath.h"
#include "support/EnrolledDevice.h"
#include "support/SimRootGuard.h"

#include <signal.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using kyv::platform::AppSettings;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;

InstalledCore::InstalledCore(const std::string& build)
{
    const fs::path product = kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect");
    // The chosen build is always stored as kyvcore.exe, so the service entry and the launch below
    // fit either build. A failed copy throws and the constructor ends there.
    fs::copy_file(SimRootGuard::binary(build), product / "kyvcore.exe", fs::copy_options::overwrite_existing);
    fs::copy_file(SimRootGuard::binary("crashpad_handler"), product / "crashpad_handler.exe",
                  fs::copy_options::overwrite_existing);
    // Plain-text core log, for whoever reads it after a failure.
    AppSettings(AppSettings::Scope::Machine).setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
    seedEnrolledDevice();
    // The services the installer defines; the core locks and unlocks them.
    using SCM = kyv::platform::ServiceControlManager;
    // The paths contain spaces, so the quotes are part of the stored command line.
    for (const auto& [name, program] : {std::pair{"KYV Connect", "\"C:\\Program Files\\KYV Connect\\kyvcore.exe\""},
                                        std::pair{"KYVAgentV2", "\"C:\\Program Files\\KYV Connect\\5.6.19\\kyv_agent.exe\""}}) {
        SCM::Config config;
        config.startType = SCM::kAutoStart;
        config.binaryPathName = program;
        SCM::Handle handle;
        SCM::createService(name, config, kyv::platform::ServiceSecurity::kAllAccess, handle);
    }
    ProcessLauncher::Options options;
    ProcessLauncher::Started started;
    // On failure m_process stays invalid and nothing is thrown; the test has to ask started().
    if (ProcessLauncher::start("\"C:\\Program Files\\KYV Connect\\kyvcore.exe\"", options, started) == Win32Error::kSuccess)
        m_process = started.process;
}

InstalledCore::~InstalledCore()
{
    // After a failed launch there is no process id to signal.
    if (!m_process.valid())
        return;
    ::kill(static_cast<pid_t>(m_process.id()), SIGINT);
    // The core gets 30 seconds to shut down in order after SIGINT, and is ended with exit code 99
    // only if it is still running then.
    if (m_process.wait(30000) != Process::kWaitObject0)
        m_process.terminate(99);
}
