/*
 * Runs sc, kyvsim and powershell.exe command lines against the simulated service manager and
 * checks both sides: the text and exit code a tool gives, and the state the manager then shows
 * through its own API. The sc and PowerShell commands go through runCommand, the kyvsim ones
 * through a shell. A start or stop can return while the service is still in a pending state, so
 * the tests wait on a handle for the wanted state before they go on. The account a command acts
 * for is taken from KYV_SIM_ACCOUNT, which a test changes for the commands after it.
 */
#include "support/ServiceFixture.h"

#include "platform/processes/ProcessLauncher.h"
#include "support/ShellOutput.h"

#include <unistd.h>

using kyv::platform::Process;
using kyv::platform::ProcessLauncher;

namespace {

struct Output {
    uint32_t exitCode = 0;
    std::string text;
};

Output runCommand(const std::string& commandLine)
{
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    Output out;
    EXPECT_EQ(0u, ProcessLauncher::start(commandLine, options, started)) << commandLine;
    char buffer[4096];
    // The pipe is emptied before the wait: a program with more output than the pipe holds blocks
    // in its write, so a wait placed first could last forever. The loop ends when read gives 0,
    // once the last write end is closed, or on an error.
    for (ssize_t got; (got = read(started.stdoutFd, buffer, sizeof buffer)) > 0;)
        out.text.append(buffer, static_cast<size_t>(got));
    close(started.stdoutFd);
    started.process.wait(-1);
    started.process.exitCode(out.exitCode);
    return out;
}

} // namespace

using ScStandinTest = ServiceFixture;

TEST_F(ScStandinTest, ScDrivesTheSimulatedServices)
{
    auto missing = runCommand("sc query \"No Such\"");
    EXPECT_EQ(1060u, missing.exitCode);
    EXPECT_NE(std::string::npos, missing.text.find("FAILED 1060"));

    create("KYV WatchDog", commandLine("KYV WatchDog"));
    // The spelling differs from the created name on purpose: a service is found without regard to
    // case.
    auto started = runCommand("sc start \"KYV Watchdog\"");
    EXPECT_EQ(0u, started.exitCode) << started.text;
    SCM::Handle handle;
    ASSERT_EQ(0u, SCM::openService("KYV WatchDog", 0x4, handle));
    waitFor(handle, SCM::kRunning);
    auto query = runCommand("sc query \"KYV WatchDog\"");
    EXPECT_NE(std::string::npos, query.text.find("STATE              : 4  RUNNING")) << query.text;
    EXPECT_EQ(1056u, runCommand("sc start \"KYV WatchDog\"").exitCode);

    // Three action/delay pairs follow actions=, so the stored list must have three entries, and
    // the last one, at index 2, must read back as Restart with 5000.
    auto failure = runCommand("sc failure \"KYV WatchDog\" reset= 432000  actions= restart/5000/restart/5000/restart/5000 ");
    EXPECT_EQ(0u, failure.exitCode) << failure.text;
    SCM::Handle config;
    ASSERT_EQ(0u, SCM::openService("KYV WatchDog", 0x1, config));
    SCM::FailureActions actions;
    ASSERT_EQ(0u, SCM::queryFailureActions(config, actions));
    EXPECT_EQ(432000u, actions.resetPeriodSeconds);
    ASSERT_EQ(3u, actions.actions.size());
    EXPECT_EQ(SCM::FailureAction::Restart, actions.actions[2].first);
    EXPECT_EQ(5000u, actions.actions[2].second);

    EXPECT_EQ(0u, runCommand("sc config \"KYV WatchDog\" start= demand").exitCode);
    EXPECT_NE(std::string::npos, runCommand("sc qc \"KYV WatchDog\"").text.find("DEMAND_START"));
    // The entry for the administrators (BA) lacks WP, the right to stop, while the one for
    // LocalSystem (SY) has it. The same sc stop is therefore refused with 5 first and accepted
    // once the account is changed.
    std::string locked = "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWLORC;;;BA)";
    EXPECT_EQ(0u, runCommand("sc sdset \"KYV WatchDog\" " + locked).exitCode);
    EXPECT_EQ(5u, runCommand("sc stop \"KYV WatchDog\"").exitCode) << "the administrator lost the stop right";
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    auto stop = runCommand("sc stop \"KYV WatchDog\"");
    // The command returns with the pending state its control led to, not with the end of the
    // service. The wait below is what makes the next stop find it inactive and fail with 1062.
    EXPECT_NE(std::string::npos, stop.text.find("STOP_PENDING")) << stop.text;
    waitFor(handle, SCM::kStopped);
    EXPECT_EQ(1062u, runCommand("sc stop \"KYV WatchDog\"").exitCode);
}

TEST_F(ScStandinTest, KyvsimInstallsTheProgramsAndDrivesTheirServices)
{
    auto bin = m_root.root() / "build-bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(KYV_TEST_SERVICE, bin / "kyvcore");
    auto run = [](const std::string& args) {
        // The single quotes in the arguments are for the shell. Error output is merged in, so a
        // message is found whichever stream it was written to.
        std::string command = SimRootGuard::binary("kyvsim").string() + " " + args + " 2>&1";
        return shellOutput(command);
    };
    EXPECT_NE(std::string::npos, run("install '" + bin.string() + "'").find("C:\\Program Files\\KYV Connect\\kyvcore.exe"));
    EXPECT_TRUE(std::filesystem::exists(kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19\\kyvcore.exe")));
    EXPECT_NE(std::string::npos, run("svc start 'kyv connect'").find("BINARY_PATH_NAME   : \"C:\\Program Files\\KYV Connect\\kyvcore.exe\""));
    EXPECT_NE(std::string::npos, run("svc list").find("KYV Connect"));
    SCM::Handle handle;
    ASSERT_EQ(0u, SCM::openService("KYV Connect", 0x4, handle));
    waitFor(handle, SCM::kRunning);
    // Here the printed state is already STOPPED, where sc stop shows STOP_PENDING, so no wait is
    // needed before the check.
    std::string stopped = run("svc stop 'KYV Connect'");
    EXPECT_NE(std::string::npos, stopped.find("STATE              : 1  STOPPED")) << stopped;
    EXPECT_NE(std::string::npos, run("svc query 'No Such'").find("FAILED 1060"));
}

TEST_F(ScStandinTest, PowerShellRestartsAServiceThroughTheServiceManager)
{
    create("KYVAgentV2", commandLine("KYVAgentV2"));
    const std::string restart = "powershell.exe -NonInteractive Get-Service -Name 'KYVAgentV2' | Restart-Service";

    // A stopped service is started; a running one stopped and started anew.
    EXPECT_EQ(0u, runCommand(restart).exitCode);
    SCM::Handle handle;
    ASSERT_EQ(0u, SCM::openService("KYVAgentV2", 0x4, handle));
    ASSERT_EQ(SCM::kRunning, waitFor(handle, SCM::kRunning).back().first);
    SCM::Status first;
    ASSERT_EQ(0u, SCM::queryStatus(handle, first));

    EXPECT_EQ(0u, runCommand(restart).exitCode);
    ASSERT_EQ(SCM::kRunning, waitFor(handle, SCM::kRunning).back().first);
    SCM::Status second;
    ASSERT_EQ(0u, SCM::queryStatus(handle, second));
    // A new process id is the proof of a restart: the state alone would read Running as well if
    // the command had done nothing.
    EXPECT_NE(first.processId, second.processId);

    EXPECT_EQ(1u, runCommand("powershell.exe -NonInteractive Get-Service -Name 'No Such' | Restart-Service").exitCode);
    // The default descriptor gives this account no right to stop a service, so the restart fails,
    // with the same exit code 1 as for a missing service.
    setenv("KYV_SIM_ACCOUNT", "User", 1);
    EXPECT_EQ(1u, runCommand(restart).exitCode);
}
