#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ProgramRun.h"
#include "platform/host/WinPath.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/sim/StandinCommands.h"
#include "support/SimRootGuard.h"

using namespace std::chrono_literals;
using agent_bus_test::ProgramRun;
using kyv::platform::WinPath;
using SCM = kyv::platform::ServiceControlManager;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAgentProgram = "C:\\Program Files\\Elastic\\Agent\\elastic-agent.exe";
constexpr const char* kEndpointProgram = "C:\\Program Files\\Elastic\\Endpoint\\elastic-endpoint.exe";

// `kyv_agent uninstall-elastic-agent` against the Elastic stand-ins.
class ElasticUninstallProgram : public ::testing::Test {
protected:
    SimRootGuard root;
    std::string agent;

    void SetUp() override
    {
        unsetenv("KYV_SIM_ACCOUNT");
        auto bin = SimRootGuard::binary("kyv_agent").parent_path();
        ProgramRun install(SimRootGuard::binary("kyvsim").string(), {"install", bin.string()});
        ASSERT_EQ(install.wait(), 0);
        agent = WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19\\kyv_agent.exe").string();
    }

    void TearDown() override
    {
        for (const std::string name : {"Elastic Agent", "ElasticEndpoint"}) {
            SCM::Handle handle;
            SCM::Status status;
            if (SCM::openService(name, 0xF01FF, handle) != 0 || SCM::queryStatus(handle, status) != 0 ||
                status.currentState == SCM::kStopped)
                continue;
            SCM::controlService(handle, SCM::kControlStop, status);
            if (!waitForStopped(name)) kyv::platform::Process::open(status.processId).terminate(1);
        }
    }

    static bool waitForState(const std::string& name, uint32_t state)
    {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            SCM::Handle handle;
            SCM::Status status;
            if (SCM::openService(name, 0xF01FF, handle) == 0 && SCM::queryStatus(handle, status) == 0 &&
                status.currentState == state)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    static bool waitForStopped(const std::string& name)
    {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            SCM::Handle handle;
            SCM::Status status;
            if (SCM::openService(name, 0xF01FF, handle) != 0 || SCM::queryStatus(handle, status) != 0) return true;
            if (status.currentState == SCM::kStopped) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Both programs in place, their services created and running.
    static void installElastic()
    {
        for (const auto& [program, service] : {std::pair{kAgentProgram, "Elastic Agent"}, std::pair{kEndpointProgram, "ElasticEndpoint"}}) {
            auto host = WinPath::toHost(program);
            fs::create_directories(host.parent_path());
            fs::copy_file(KYV_TEST_ELASTIC, host);
            SCM::Config config;
            config.startType = SCM::kDemandStart;
            config.binaryPathName = std::string("\"") + program + "\"";
            SCM::Handle handle;
            ASSERT_EQ(0u, SCM::createService(service, config, 0xF01FF, handle));
            ASSERT_EQ(0u, SCM::startService(handle));
            ASSERT_TRUE(waitForState(service, SCM::kRunning)) << service;
        }
    }

    static bool serviceExists(const std::string& name)
    {
        SCM::Handle handle;
        return SCM::openService(name, 0xF01FF, handle) == 0;
    }

    struct Outcome {
        int code;
        std::string out;
    };
    Outcome uninstall()
    {
        ProgramRun run(agent, {"uninstall-elastic-agent"});
        int code = run.wait();
        return {code, run.output()};
    }
};

TEST_F(ElasticUninstallProgram, RemovesTheInstallation)
{
    installElastic();
    auto done = uninstall();
    EXPECT_EQ(done.code, 0) << done.out;
    EXPECT_NE(done.out.find("Starting Elastic Agent uninstallation via Windows service framework"), std::string::npos);
    EXPECT_NE(done.out.find("Successfully uninstalled Elastic Agent"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("Successfully removed all Elastic Agent files"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("Elastic Agent uninstallation complete"), std::string::npos);
    EXPECT_FALSE(fs::exists(WinPath::toHost("C:\\Program Files\\Elastic")));
    EXPECT_FALSE(serviceExists("Elastic Agent"));
    EXPECT_FALSE(serviceExists("ElasticEndpoint"));
    auto removals = kyv::platform::StandinCommands::journal("elastic-agent");
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].commandLine, std::string("\"") + kAgentProgram + "\" uninstall --force");
}

TEST_F(ElasticUninstallProgram, AFailedPermissionRestoreIsAFailure)
{
    installElastic();
    kyv::platform::StandinCommands::addScript({0, "powershell.exe*Successfully restored default permissions*", "",
                                               "Set-Acl : Attempted to perform an unauthorized operation.\r\n", 1, false});
    auto done = uninstall();
    EXPECT_EQ(done.code, 1) << done.out;
    EXPECT_NE(done.out.find("Failed to uninstall Elastic Agent"), std::string::npos) << done.out;
    EXPECT_EQ(done.out.find("Successfully uninstalled Elastic Agent"), std::string::npos);
    EXPECT_TRUE(fs::exists(WinPath::toHost(kAgentProgram)));
    EXPECT_TRUE(kyv::platform::StandinCommands::journal("elastic-agent").empty());
}

TEST_F(ElasticUninstallProgram, NothingInstalledIsNothingToRemove)
{
    auto done = uninstall();
    EXPECT_EQ(done.code, 0) << done.out;
    EXPECT_NE(done.out.find("Warning: Failed to elevate the permission: restoreFilePermissions: File does not exist"),
              std::string::npos)
        << done.out;
}

TEST_F(ElasticUninstallProgram, AFailedDirectRemovalFallsBackToTheProductsOwn)
{
    installElastic();
    kyv::platform::StandinCommands::addScript({0, "*elastic-agent.exe\" uninstall --force", "", "Error: uninstall refused\r\n", 2, false});
    auto done = uninstall();
    EXPECT_EQ(done.code, 0) << done.out;
    EXPECT_NE(done.out.find("Direct uninstallation failed, trying KYV method"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("Uninstallation completed successfully"), std::string::npos) << done.out;
    EXPECT_FALSE(fs::exists(WinPath::toHost("C:\\Program Files\\Elastic")));
    EXPECT_TRUE(waitForStopped("Elastic Agent"));
}

} // namespace
