/*
 * Runs the installed agent executable as a child process on a simulated Windows host and checks
 * its exit codes, output, service registration, event log and registry values. SetUp leaves the
 * program installed but its service removed, so a test that needs the service installs it first.
 * Tests give command words through run() and read the effects from their own process through the
 * service manager, registry and event log, which share the simulated state with the agent. Starts
 * and restarts complete in other processes, so the tests poll for them with a time limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ProgramRun.h"
#include "platform/system/EventLog.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/registry/Registry.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceSecurity.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

using namespace std::chrono_literals;
using agent_bus_test::ProgramRun;
using kyv::platform::EventLog;
using kyv::platform::Registry;
using kyv::platform::Win32Error;
using kyv::platform::WinPath;
using SCM = kyv::platform::ServiceControlManager;

namespace {

constexpr const char* kService = "KYVAgentV2";
// Install creates this key and uninstall removes it; one that is already there makes install fail.
constexpr const char* kSourceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KYVAgentV2";
// The path spells out WOW6432Node itself, so it goes with the Native64 view and no further
// redirection is wanted.
constexpr const char* kProductKey = "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";

class AgentProgramTest : public ::testing::Test {
protected:
    SimRootGuard root;
    std::string agent;

    void SetUp() override
    {
        auto bin = SimRootGuard::binary("kyv_agent").parent_path();
        ProgramRun install(SimRootGuard::binary("kyvsim").string(), {"install", bin.string()});
        ASSERT_EQ(install.wait(), 0);
        // The Windows path is mapped to its host file, because the tests execute the agent
        // directly. The usage text repeats this host path.
        agent = WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19\\kyv_agent.exe").string();
        ASSERT_TRUE(std::filesystem::exists(agent));
        // kyvsim install registers the service through the agent's own install
        // word; these tests run that word themselves.
        ASSERT_TRUE(serviceExists());
        Outcome uninstalled = run({"uninstall"});
        ASSERT_EQ(uninstalled.code, 0);
        ASSERT_EQ(uninstalled.out, "");
        ASSERT_FALSE(serviceExists());
    }

    // The output is what the agent wrote to standard output; complaints on standard error leave it
    // empty.
    struct Outcome {
        int code;
        std::string out;
    };
    // Waits before reading, since output() can also be called on a running program, as the
    // standalone test does, and would then give only part of the text.
    Outcome run(const std::vector<std::string>& args)
    {
        ProgramRun p(agent, args);
        int code = p.wait();
        return {code, p.output()};
    }

    // Gives 0 when the service cannot be opened. No Windows service state has that value, so a
    // polling loop just goes on and a comparison with kRunning or kStopped fails.
    static uint32_t state()
    {
        SCM::Handle h;
        if (SCM::openService(kService, kyv::platform::ServiceSecurity::kQueryStatus, h)) return 0;
        SCM::Status s;
        SCM::queryStatus(h, s);
        return s.currentState;
    }
    // False stands for any failure to open the service, not only for a missing one.
    static bool serviceExists()
    {
        SCM::Handle h;
        return SCM::openService(kService, kyv::platform::ServiceSecurity::kQueryStatus, h) == Win32Error::kSuccess;
    }
    // A missing file yields an empty string, since nothing is read from the unopened stream.
    static std::string panicLog()
    {
        std::ifstream in(WinPath::toHost("C:\\ProgramData\\KYV Connect\\log\\panic.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(AgentProgramTest, CommandWordsPrintTheirLines)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    const std::string usage =
        "Usage: " + agent + " install|standalone|start|stop|uninstall|testit|version|uninstall-elastic-agent\n";
    // Command words are case-sensitive ("Install" is refused), and install takes no further word.
    const Case cases[] = {
        {{"version"}, 0, "KYVAgent: 0.6.19\n"},
        {{"testit"}, 0, "Decrypt logs: false\n"},
        {{"--help"}, 0, usage},
        // What cannot be used says so on standard error and ends with 2.
        {{}, 2, ""},
        {{"Install"}, 2, ""},
        {{"--bogus"}, 2, ""},
        {{"install", "now"}, 2, ""},
    };
    for (const auto& c : cases) {
        Outcome o = run(c.args);
        EXPECT_EQ(o.code, c.code) << c.out;
        EXPECT_EQ(o.out, c.out);
    }
    // Neither of the two refused install spellings may have registered anything.
    EXPECT_FALSE(serviceExists());
}

TEST_F(AgentProgramTest, InstallStartStopUninstall)
{
    ASSERT_EQ(run({"install"}).code, 0);

    SCM::Handle h;
    ASSERT_EQ(SCM::openService(kService, kyv::platform::ServiceSecurity::kAllAccess, h), Win32Error::kSuccess);
    SCM::Config config;
    size_t needed = 0;
    ASSERT_EQ(SCM::queryConfig(h, 8192, config, needed), Win32Error::kSuccess);
    // The quotes belong to the stored value: without them Windows could read the path only up to
    // the space in "Program Files" and try to start another program.
    EXPECT_EQ(config.binaryPathName, "\"C:\\Program Files\\KYV Connect\\5.6.19\\kyv_agent.exe\"");
    EXPECT_EQ(config.startType, SCM::kAutoStart);
    EXPECT_EQ(config.errorControl, SCM::kErrorIgnore);
    EXPECT_EQ(config.serviceType, SCM::kOwnProcess);
    EXPECT_EQ(config.displayName, kService);
    std::string description;
    SCM::queryDescription(h, description);
    EXPECT_EQ(description, "KYVAgentV2 Service");
    SCM::FailureActions actions;
    SCM::queryFailureActions(h, actions);
    // 432000 seconds are 5 days (5 * 86400): after that long without a failure the count starts
    // again. The one action restarts with a delay of 0, and Windows repeats the last action for
    // further failures.
    EXPECT_EQ(actions.resetPeriodSeconds, 432000u);
    ASSERT_EQ(actions.actions.size(), 1u);
    EXPECT_EQ(actions.actions[0].first, SCM::FailureAction::Restart);
    EXPECT_EQ(actions.actions[0].second, 0u);

    Registry::Value v;
    ASSERT_EQ(Registry::getValue(kSourceKey, "TypesSupported", Registry::View::Native64, v), Win32Error::kSuccess);
    // The bits 1, 2 and 4 admit error, warning and information events. Only the stored bytes are
    // compared here, not the value's type.
    EXPECT_EQ(v.data, Registry::Value::dword(7).data);
    ASSERT_EQ(Registry::getValue(kSourceKey, "CustomSource", Registry::View::Native64, v), Win32Error::kSuccess);
    EXPECT_EQ(v.data, Registry::Value::dword(1).data);
    ASSERT_EQ(Registry::getValue(kSourceKey, "EventMessageFile", Registry::View::Native64, v), Win32Error::kSuccess);
    // Only the type matters here: an expandable string lets the path hold environment variables.
    EXPECT_EQ(v.type, Registry::REG_EXPAND_SZ_TYPE);

    ASSERT_EQ(run({"start"}).code, 0);
    // The start word may return before the service is running, so up to 300 polls of 10 ms give it
    // about 3 seconds.
    for (int i = 0; i < 300 && state() != SCM::kRunning; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state(), SCM::kRunning);

    Outcome stop = run({"stop"});
    EXPECT_EQ(stop.code, 0) << stop.out;
    // Read once without polling, so the stop word must not return before the service has stopped.
    EXPECT_EQ(state(), SCM::kStopped);
    // The service writes its last event after it reported stopped.
    std::vector<std::string> events;
    // Each round reads the whole log afresh, so no event is counted twice. The first round does
    // not sleep, and the rest give about 10 seconds for the sixth event.
    for (int i = 0; i < 1000 && events.size() < 6; ++i) {
        if (i) std::this_thread::sleep_for(10ms);
        events.clear();
        for (const auto& e : EventLog::events(kService)) events.push_back(e.text);
    }
    // The comparison is exact in order and number, so an additional event fails the test as a
    // missing one does.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "KYVListener: runService: starting KYVAgentV2 service",
                          "Execute starting",
                          "{2 5 1 60000 0 0 0}",
                          "{4 5 1 10000 0 0 0}",
                          "Execute management routine Stop/Shutdown",
                          "KYVListener: runService: KYVAgentV2 service stopped",
                      }));

    ASSERT_EQ(run({"uninstall"}).code, 0);
    EXPECT_FALSE(serviceExists());
    // A key left behind here would block the next install.
    EXPECT_FALSE(Registry::keyExists(kSourceKey, Registry::View::Native64));
}

// kyvsim install defines the service as the agent's install word does, so
// the service manager starts a killed agent again by itself.
TEST_F(AgentProgramTest, KyvsimInstallsTheServiceWhoseKilledAgentIsStartedAgain)
{
    // SetUp removed the service that kyvsim had registered, so it is installed again here and the
    // checks see kyvsim's registration untouched.
    auto bin = SimRootGuard::binary("kyv_agent").parent_path();
    ProgramRun install(SimRootGuard::binary("kyvsim").string(), {"install", bin.string()});
    ASSERT_EQ(install.wait(), 0);
    SCM::Handle h;
    ASSERT_EQ(SCM::openService(kService, kyv::platform::ServiceSecurity::kAllAccess, h), Win32Error::kSuccess);
    SCM::FailureActions actions;
    ASSERT_EQ(SCM::queryFailureActions(h, actions), Win32Error::kSuccess);
    EXPECT_EQ(actions.resetPeriodSeconds, 432000u);
    ASSERT_EQ(actions.actions.size(), 1u);
    EXPECT_EQ(actions.actions[0].first, SCM::FailureAction::Restart);
    EXPECT_EQ(actions.actions[0].second, 0u);
    EXPECT_TRUE(Registry::keyExists(kSourceKey, Registry::View::Native64));

    ASSERT_EQ(SCM::startService(h), Win32Error::kSuccess);
    // Reports a process id only in the running state, so a service that is still starting, or
    // already down, counts as 0.
    auto runningPid = [&] {
        SCM::Status s;
        SCM::queryStatus(h, s);
        return s.currentState == SCM::kRunning ? s.processId : 0u;
    };
    uint32_t firstPid = 0;
    for (int i = 0; i < 1000 && !firstPid; ++i, std::this_thread::sleep_for(10ms)) firstPid = runningPid();
    ASSERT_NE(firstPid, 0u);
    // Opened before the kill, so the wait below is for this very process and not for its
    // successor.
    kyv::platform::Process first = kyv::platform::Process::open(firstPid);
    // SIGKILL cannot be handled, so the agent ends without reporting stopped, which the service
    // manager treats as a failure.
    ASSERT_EQ(::kill(static_cast<pid_t>(firstPid), SIGKILL), 0);
    ASSERT_EQ(first.wait(10000), kyv::platform::Process::kWaitObject0);

    uint32_t secondPid = 0;
    // The old id may still be reported for a moment after the kill, so the loop passes over it as
    // well as over 0.
    for (int i = 0; i < 1000 && (secondPid == 0 || secondPid == firstPid); ++i, std::this_thread::sleep_for(10ms))
        secondPid = runningPid();
    EXPECT_NE(secondPid, 0u);
    EXPECT_NE(secondPid, firstPid);

    // With the list of actions emptied, no recovery can start the agent again once it is stopped.
    actions.actions.clear();
    ASSERT_EQ(SCM::setFailureActions(h, actions), Win32Error::kSuccess);
    Outcome stop = run({"stop"});
    EXPECT_EQ(stop.code, 0) << stop.out;
    EXPECT_EQ(state(), SCM::kStopped);
}

TEST_F(AgentProgramTest, FailedServiceOperationsExitNonZero)
{
    // No service exists after SetUp, so stop fails while opening it and passes on the system's
    // message, whereas uninstall words its own.
    Outcome o = run({"stop"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "Command stop failed: StopService: failed to stop could not access service: The specified service "
                     "does not exist as an installed service.");
    o = run({"uninstall"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "Command uninstall failed: service KYVAgentV2 is not installed");

    // The first install must succeed, so that the second one fails on the existing service and on
    // nothing else.
    ASSERT_EQ(run({"install"}).code, 0);
    o = run({"install"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "Command install failed: service KYVAgentV2 already exists");
}

TEST_F(AgentProgramTest, ALeftoverEventSourceUndoesTheInstall)
{
    // Only the event source key is created, with no service beside it, so install gets past its
    // check for an existing service and fails at the source. The service must not remain
    // afterwards.
    ASSERT_EQ(Registry::createKey(kSourceKey, Registry::View::Native64), Win32Error::kSuccess);
    Outcome o = run({"install"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "Command install failed: SetupEventLogSource() failed: "
                     "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KYVAgentV2 registry key already exists");
    EXPECT_FALSE(serviceExists());
}

TEST_F(AgentProgramTest, StandaloneRunsUntilInterrupted)
{
    // Unlike install, standalone accepts a further word.
    ProgramRun p(agent, {"standalone", "extra"});
    ASSERT_TRUE(p.started());
    // A busy machine may take seconds to start the agent; the interrupt must come once it runs.
    for (int i = 0; i < 3000 && p.output().find("{4 5 1 10000 0 0 0}") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    // An interrupt takes the same Stop/Shutdown path as the service's stop, hence the exit code of
    // 0.
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    // These are the six texts that the service run writes to the event log, here on standard
    // output with a prefix on each line.
    EXPECT_EQ(p.output(), "KYVAgentV2.info(1): KYVListener: runService: starting KYVAgentV2 service\n"
                          "KYVAgentV2.info(1): Execute starting\n"
                          "KYVAgentV2.info(1): {2 5 1 60000 0 0 0}\n"
                          "KYVAgentV2.info(1): {4 5 1 10000 0 0 0}\n"
                          "KYVAgentV2.info(1): Execute management routine Stop/Shutdown\n"
                          "KYVAgentV2.info(1): KYVListener: runService: KYVAgentV2 service stopped\n");
}

TEST_F(AgentProgramTest, AFailedCertificateWaitEndsTheServiceForItsRecoveryToRestart)
{
    ASSERT_EQ(run({"install"}).code, 0);
    // A device identifier, so the bridge goes on to fetch its certificates,
    // from a back end that refuses every connection.
    ASSERT_EQ(Registry::createKey(kProductKey, Registry::View::Native64), Win32Error::kSuccess);
    for (const char* name : {"apiServerHostName", "fleetServerHostName"})
        ASSERT_EQ(Registry::setValue(kProductKey, name, Registry::View::Native64, Registry::Value::text("127.0.0.1:1")),
                  Win32Error::kSuccess);
    ASSERT_EQ(Registry::setValue(kProductKey, "UDID", Registry::View::Native64,
                                 Registry::Value::text("5c1d2e3f-0a1b-4c2d-9e8f-7a6b5c4d3e2f")),
              Win32Error::kSuccess);
    ASSERT_EQ(run({"start"}).code, 0);

    // Takes the process id in whatever state the service is, unlike runningPid in the test above,
    // because this agent may fail before a poll sees it running.
    auto servicePid = [] {
        SCM::Handle h;
        SCM::Status s;
        if (SCM::openService(kService, kyv::platform::ServiceSecurity::kQueryStatus, h) == Win32Error::kSuccess)
            SCM::queryStatus(h, s);
        return s.processId;
    };
    uint32_t firstPid = 0;
    for (int i = 0; i < 500 && !firstPid; ++i, std::this_thread::sleep_for(10ms)) firstPid = servicePid();
    ASSERT_NE(firstPid, 0u);
    // Holding the process from here on lets its exit code be read after it has ended, even when
    // the service already has a new process.
    kyv::platform::Process first = kyv::platform::Process::open(firstPid);
    // The agent gets 90 seconds to give up on its certificates by itself; nothing in the test
    // stops it.
    ASSERT_EQ(first.wait(90000), kyv::platform::Process::kWaitObject0) << "the agent runs on without certificates";
    uint32_t code = 0;
    ASSERT_TRUE(first.exitCode(code));
    EXPECT_EQ(code, 1u);

    // The service manager sees the process gone without a stopped report and restarts it.
    uint32_t secondPid = 0;
    for (int i = 0; i < 500 && (secondPid == 0 || secondPid == firstPid); ++i, std::this_thread::sleep_for(10ms))
        secondPid = servicePid();
    EXPECT_NE(secondPid, 0u);
    EXPECT_NE(secondPid, firstPid);
    // By now the log may hold events of both runs, so the failure is searched for rather than the
    // whole list compared.
    std::vector<std::string> events;
    for (const auto& e : EventLog::events(kService)) events.push_back(e.text);
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "KYVListener: runService: KYVAgentV2 worker failed, ending with exit code 1"),
              events.end());
    // The restarted agent faces the same refusing back end, so it is ended here rather than waited
    // for.
    kyv::platform::Process::open(secondPid).terminate(0);
}

TEST_F(AgentProgramTest, TheTestPanicWritesThePanicLogAndRunsNoCommand)
{
    // Set after SetUp has finished, so the install and uninstall there ran without the panic.
    ASSERT_EQ(Registry::createKey(kProductKey, Registry::View::Native64), Win32Error::kSuccess);
    ASSERT_EQ(Registry::setValue(kProductKey, "purposefulPanic", Registry::View::Native64, Registry::Value::text("1")),
              Win32Error::kSuccess);
    Outcome o = run({"install"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    // The panic comes before the command word is carried out, so install must leave no service.
    EXPECT_FALSE(serviceExists());
    std::string log = panicLog();
    EXPECT_NE(log.find(" - PANIC in main: Intentional\n"), std::string::npos) << log;
    // Searching from one past the first match shows that the panic was logged once. On an empty
    // log this search would find nothing either, so the check above is what proves the entry
    // exists.
    EXPECT_EQ(log.find("PANIC", log.find("PANIC") + 1), std::string::npos);
}

} // namespace
