/*
 * Gives each test a simulated root of its own in which services can be created, watched and
 * stopped through the service manager. A test builds a command line for the installed program,
 * registers it with create, follows its states with waitFor and reads what the program wrote with
 * report. TearDown stops the services that are left, by force if need be.
 */
#pragma once

#include "support/SimRootGuard.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A fresh root with the test service program installed under the program
// folder, and the simulated caller reset to the administrator.
class ServiceFixture : public ::testing::Test {
protected:
    using SCM = kyv::platform::ServiceControlManager;

    static constexpr const char* kProgram = "C:\\Program Files\\KYV Connect\\Test Service\\testsvc.exe";
    static constexpr const char* kReport = "C:\\ProgramData\\KYV Connect\\svc-report.txt";

    void SetUp() override
    {
        unsetenv("KYV_SIM_ACCOUNT");
        auto target = kyv::platform::WinPath::toHost(kProgram);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::create_symlink(KYV_TEST_SERVICE, target);
    }
    void TearDown() override
    {
        // Stop whatever a test left running, as LocalSystem (whom no lock
        // keeps out), so that no process outlives its root.
        setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
        for (const auto& name : SCM::listServices()) {
            SCM::Handle handle;
            SCM::Status status;
            // Status is read only once the query has succeeded; a service that cannot be opened or
            // queried is passed over.
            if (SCM::openService(name, 0xF01FF, handle) != 0 || SCM::queryStatus(handle, status) != 0 ||
                status.currentState == SCM::kStopped)
                continue;
            if (SCM::controlService(handle, SCM::kControlStop, status) == 0 &&
                waitFor(handle, SCM::kStopped).back().first == SCM::kStopped)
                continue;
            // Reached when the service refuses the stop or has not stopped within waitFor's ten
            // seconds.
            kyv::platform::Process::open(status.processId).terminate(1);
        }
        unsetenv("KYV_SIM_ACCOUNT");
    }

    static std::string commandLine(const std::string& serviceName, const std::string& extra = "")
    {
        // The paths hold blanks, hence the quotes. Extra is appended unquoted, so "a b" reaches
        // the program as two arguments.
        return std::string("\"") + kProgram + "\" \"" + serviceName + "\" \"" + kReport + "\"" +
               (extra.empty() ? "" : " " + extra);
    }

    static SCM::Handle create(const std::string& name, const std::string& commandLine, uint32_t startType = SCM::kDemandStart)
    {
        SCM::Config config;
        config.startType = startType;
        config.binaryPathName = commandLine;
        SCM::Handle handle;
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value;
        // after a failure the test goes on with the handle as it is.
        EXPECT_EQ(0u, SCM::createService(name, config, 0xF01FF, handle));
        return handle;
    }

    // The states seen while polling until `state` (or the time is up).
    static std::vector<std::pair<uint32_t, uint32_t>> waitFor(const SCM::Handle& handle, uint32_t state)
    {
        std::vector<std::pair<uint32_t, uint32_t>> seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            SCM::Status status;
            if (SCM::queryStatus(handle, status) != 0)
                break;
            std::pair<uint32_t, uint32_t> entry{status.currentState, status.checkPoint};
            // Only changes are kept: polls giving (3,1), (3,1), (3,2), (1,0) leave three entries.
            // A state shorter than the polling pause can be missed. On a timeout the last entry is
            // not the wanted state, which is how callers tell.
            if (seen.empty() || seen.back() != entry)
                seen.push_back(entry);
            if (status.currentState == state)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return seen;
    }

    static std::string report()
    {
        std::ifstream in(kyv::platform::WinPath::toHost(kReport));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // As a member it is made before SetUp and destroyed after TearDown, so paths resolve inside
    // the root and services are stopped before it is removed.
    SimRootGuard m_root;
};
