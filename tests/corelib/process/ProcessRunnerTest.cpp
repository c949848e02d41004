#include "common/Conditional.h"
#include "corelib/VTProcess.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/StandinCommands.h"
#include "support/BlockedThread.h"
#include "support/ConsoleLogCapture.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::StandinCommands;

namespace {

// Nanoseconds in a millisecond. runProcess takes its limits in nanoseconds, so 300 ms is passed as
// 300 * kMs = 300000000.
constexpr int64_t kMs = 1000000;
// Limits far beyond any run, so that a run reaching one fails plainly.
constexpr int64_t kLongLimitMs = 120000;

// Signal 0 delivers nothing and just tests that the process exists. Id 0 is ruled out first, since
// kill would take it as the caller's own process group and succeed. An ended child that nobody has
// waited for still exists, so false also means it was reaped.
bool alive(uint32_t pid)
{
    return pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// The first line of a child's output is its process id (sh's "echo $$").
uint32_t firstLinePid(const std::string& output)
{
    // Without a newline the whole output is parsed. stoul throws on text that does not start with
    // a number, so empty output fails the test here.
    return static_cast<uint32_t>(std::stoul(output.substr(0, output.find('\n'))));
}

int64_t elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The exit code of a process that ends within 5 s; 0xDEADBEEF when it does not.
uint32_t codeAtEnd(const Process& process)
{
    uint32_t code = 0;
    // The wait comes first because exitCode also succeeds on a running process and then yields
    // kStillActive.
    if (process.wait(5000) != Process::kWaitObject0 || !process.exitCode(code))
        return 0xDEADBEEFu;
    return code;
}

} // namespace

TEST(RunProcess, ReturnsExitCodeAndAllOutput)
{
    SimRootGuard root;
    std::string out, err;
    auto started = std::chrono::steady_clock::now();
    // The first limit is for time without output, the second for the whole run.
    int64_t code = VTProcess::runProcess(R"(sh -c "echo one; echo two; echo oops 1>&2; exit 3")", &out, &err, u"",
                                         kLongLimitMs * kMs, kLongLimitMs * kMs);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(out, "one\ntwo\n");
    EXPECT_EQ(err, "oops\n");
    // Returns when the child ends, not when a limit runs out.
    EXPECT_LT(elapsedMs(started), kLongLimitMs / 2);
}

TEST(RunProcess, KeepsOutputWrittenJustBeforeTheEnd)
{
    SimRootGuard root;
    std::string out;
    // The text has no newline and is written right before the exit, so it is lost if the reader
    // stops at the child's end or hands over whole lines only.
    EXPECT_EQ(VTProcess::runProcess(R"(sh -c "sleep 0.3; printf last")", &out, nullptr, u"", -1, -1), 0);
    EXPECT_EQ(out, "last");
}

TEST(RunProcess, CapturesAFloodOfOutputWellWithinTheLimits)
{
    SimRootGuard root;
    std::string out, err;
    auto started = std::chrono::steady_clock::now();
    // Both amounts are larger than a Linux pipe holds by default (64 KiB). The child blocks in its
    // writes unless both streams are drained while it runs, and would then reach the limit.
    int64_t code = VTProcess::runProcess(R"(sh -c "head -c 600000 /dev/zero | tr '\0' x; head -c 300000 /dev/zero >&2")",
                                         &out, &err, u"", kLongLimitMs * kMs, kLongLimitMs * kMs);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, std::string(600000, 'x'));
    EXPECT_EQ(err.size(), 300000u);
    EXPECT_LT(elapsedMs(started), kLongLimitMs / 2);
}

// One child per way of running out of time. The silent one trips the idle limit of 300 ms long
// before its total of 10000. The busy one prints about every 50 ms, never idles for 2000 and is
// stopped by the total of 600. The third closes its output, so only the wait for its end can
// notice it.
TEST(RunProcess, LimitsEndTheChild)
{
    // Each child prints its id first, so that the test can see it is gone.
    struct Case {
        const char* name;
        const char* command;
        // Limits in milliseconds and the expected result: 1460 when the idle limit or the final
        // wait runs out, 258 when the total does while output still flows.
        int64_t idleMs, totalMs, code;
        std::vector<std::string> logLines;
    } cases[] = {
        {"silent child", R"(sh -c "echo $$; exec sleep 30")", 300, 10000, 1460,
         {"Timed out", "Capturing stdout failed: "}},
        {"busy child", R"(sh -c "echo $$; while :; do echo x; sleep 0.05; done")", 2000, 600, 258,
         {"Wait timed out or failed"}},
        // The pipes close, so the readers finish, but the child runs on.
        {"child outlasting the final wait", R"(sh -c "echo $$; exec >/dev/null 2>&1; exec sleep 30")", 5000, 500,
         1460, {"Timed out waiting for process to end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimRootGuard root;
        std::string out;
        ConsoleLogCapture log;
        EXPECT_EQ(VTProcess::runProcess(c.command, &out, nullptr, u"", c.idleMs * kMs, c.totalMs * kMs), c.code);
        for (const auto& line : c.logLines)
            EXPECT_TRUE(log.contains(line)) << line;
        // "exec sleep" keeps the shell's process id, so the printed id is that of the process that
        // had to be ended.
        EXPECT_FALSE(alive(firstLinePid(out)));
    }
}

TEST(RunProcess, StandInCommandReportsAFull32BitCodeAndIsJournaled)
{
    SimRootGuard root;
    StandinCommands::addScript({0, "netsh advfirewall *", "Ok.\r\n", "", 0x80070005u, false});
    std::string out;
    const std::string line = R"(netsh advfirewall firewall add rule name="KYV Connect" dir=in)";
    // The code comes back as the positive 2147942405. Passed through a signed 32-bit value it
    // would turn negative and miss this comparison.
    EXPECT_EQ(VTProcess::runProcess(line, &out, nullptr, u"", -1, 10000 * kMs), 0x80070005ll);
    EXPECT_EQ(out, "Ok.\r\n");
    auto runs = StandinCommands::journal("netsh");
    ASSERT_EQ(runs.size(), 1u);
    // The journal holds the command line as it was given, quotes included.
    EXPECT_EQ(runs[0].commandLine, line);
    EXPECT_EQ(runs[0].exitCode, 0x80070005u);
}

TEST(RunProcess, UnscriptedStandInFormFailsLoudly)
{
    SimRootGuard root;
    std::string out, err;
    // No script was added for this command. The run is still journaled, so a test can find out
    // which command it forgot to script.
    EXPECT_EQ(VTProcess::runProcess("netstat -an", &out, &err, u"", -1, 10000 * kMs), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "stand-in: unrecognised command\n");
    EXPECT_EQ(StandinCommands::journal("netstat").size(), 1u);
}

TEST(RunProcess, ProgramThatCannotBeCreated)
{
    SimRootGuard root;
    std::string out;
    EXPECT_EQ(VTProcess::runProcess("no-such-program.exe", &out, nullptr, u"", -1, -1), -4);
    // sh itself can be started, as other tests show, so this -4 is due to the missing folder.
    EXPECT_EQ(VTProcess::runProcess("sh -c true", &out, nullptr, u"C:\\missing\\folder", -1, -1), -4);
}

TEST(RunCommand, ScriptedFailureReachesTheLog)
{
    SimRootGuard root;
    StandinCommands::addScript({0, "powershell*Get-NetAdapter*", "partial", "access denied", 1, false});
    ConsoleLogCapture log;
    std::string line = R"(powershell.exe -NoProfile -Command "Get-NetAdapter | Format-List")";
    // runCommand returns standard output alone. The exit code and the error output reach the
    // caller's side only as log lines.
    EXPECT_EQ(VTProcess::runCommand(line), "partial");
    EXPECT_TRUE(log.contains("Command \"" + line + "\" exited with code 1"));
    EXPECT_TRUE(log.contains("Command \"" + line + "\" had error output:\naccess denied"));
}

TEST(StartProcess, FailuresReturnMinusOne)
{
    SimRootGuard root;
    for (const char* line : {"", "no-such-program.exe /x"}) {
        ConsoleLogCapture log;
        VTProcess::ProcessInformation info;
        // An empty line and a missing program are reported alike, with error 2. runProcess answers
        // the same missing program with -4, so the two results must not be mixed up.
        EXPECT_EQ(VTProcess::startProcess(line, info), -1);
        EXPECT_TRUE(log.contains(std::string("Unable to run command: ") + line + " error: 2")) << line;
    }
}

TEST(StartProcess, CallerOwnsTheRunningChild)
{
    SimRootGuard root;
    VTProcess::ProcessInformation info;
    ASSERT_EQ(VTProcess::startProcess("sh -c \"exit 7\"", info), 0);
    EXPECT_EQ(info.dwProcessId, info.hProcess.id());
    // The handle in info outlives the call and is what the caller waits on and reads the code
    // from.
    EXPECT_EQ(codeAtEnd(info.hProcess), 7u);
}

TEST(ProcessLauncher, SuspendedStartRunsOnlyAfterResume)
{
    SimRootGuard root;
    ProcessLauncher::Options options;
    options.suspended = true;
    ProcessLauncher::Started started;
    ASSERT_EQ(ProcessLauncher::start("sh -c \"exit 5\"", options, started), 0u);
    // "exit 5" would be over almost at once, so still running after 200 ms means the program has
    // not started.
    EXPECT_EQ(started.process.wait(200), Process::kWaitTimeout);
    ASSERT_TRUE(started.process.resume());
    EXPECT_EQ(codeAtEnd(started.process), 5u);
}

// A starter that drops its handle (or ends) before resuming leaves nobody who
// could resume the child: it ends without running its program.
TEST(ProcessLauncher, ASuspendedChildNobodyCanResumeEndsWithoutRunning)
{
    SimRootGuard root;
    const auto marker = root.root() / "ran";
    ProcessLauncher::Options options;
    options.suspended = true;
    // Kept outside the block, because the handle and its id are gone once started is destroyed.
    pid_t pid = 0;
    {
        ProcessLauncher::Started started;
        ASSERT_EQ(ProcessLauncher::start("sh -c \"touch '" + marker.string() + "'\"", options, started), 0u);
        pid = static_cast<pid_t>(started.process.id());
    }
    int status = 0;
    // The child is a direct child of this process and is reaped here, which works only because
    // dropping the handle did not reap it already.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
    // The exit code alone would not prove it: the marker file would exist if the program had run
    // at all.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessLauncher, TerminationCodeIsKeptWhole)
{
    SimRootGuard root;
    ProcessLauncher::Started started;
    ASSERT_EQ(ProcessLauncher::start("sleep 30", {}, started), 0u);
    uint32_t code = 0;
    ASSERT_TRUE(started.process.exitCode(code));
    // exitCode succeeds on a running process too, so kStillActive has to be told apart from a real
    // code.
    EXPECT_EQ(code, Process::kStillActive);
    ASSERT_TRUE(started.process.terminate(0xC000013Au));
    EXPECT_EQ(codeAtEnd(started.process), 0xC000013Au);
}

TEST(ProcessLauncher, DetachedProgramReportsItsCodeThroughTheHost)
{
    SimRootGuard root;
    // Cut to 8 bits, 0x12345 would arrive as 0x45, so the match below shows that the code travels
    // by another way than the exit status.
    StandinCommands::addScript({0, "sc start *", "", "", 0x00012345u, false});
    ProcessLauncher::Options options;
    options.detached = true;
    ProcessLauncher::Started started;
    ASSERT_EQ(ProcessLauncher::start("sc start KYVWatchdog", options, started), 0u);
    EXPECT_EQ(codeAtEnd(started.process), 0x00012345u);
}

TEST(ProcessLauncher, ConcurrentSpawnsDoNotInheritEachOthersPipes)
{
    SimRootGuard root;
    ProcessLauncher::Options piped;
    // Held back so that its pipe is certain to be open when the second child is started; it is
    // resumed only after that.
    piped.suspended = true;
    piped.stdoutMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started first;
    ASSERT_EQ(ProcessLauncher::start("sh -c \"echo done\"", piped, first), 0u);
    // Started while the first child's pipe is open in this process.
    ProcessLauncher::Started second;
    ASSERT_EQ(ProcessLauncher::start("sleep 30", {}, second), 0u);
    ASSERT_TRUE(first.process.resume());

    std::string out;
    char buffer[256];
    // read returns 0 once the last write end is closed. Had the second child inherited one, this
    // loop would hang until its 30 seconds were over.
    for (ssize_t got; (got = ::read(first.stdoutFd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(got));
    EXPECT_EQ(out, "done\n");
    // End of file came although the second child runs on.
    EXPECT_EQ(second.process.wait(0), Process::kWaitTimeout);
    ::close(first.stdoutFd);
    // Ends the sleeper and waits for it, so that it does not outlive the test.
    second.process.terminate(1);
    second.process.wait(5000);
}

TEST(FindProcess, FindsOtherProcessesByImagePattern)
{
    SimRootGuard root;
    StandinCommands::addScript({0, "ping -t *", "", "", 0, true});
    ProcessLauncher::Started ping;
    ASSERT_EQ(ProcessLauncher::start("PING -t 127.0.0.1", {}, ping), 0u);
    // The program was started as "PING" without an extension, yet matches "ping*.exe": the image
    // name carries ".exe" and case does not matter.
    EXPECT_EQ(VTProcess::findProcessByImageName("ping*.exe"), ping.process.id());
    EXPECT_TRUE(VTProcess::isProcessRunning("PING.EXE"));
    ping.process.terminate(1);
    // Waits for the end, since terminate alone does not promise that the process has left the list
    // checked next.
    ping.process.wait(5000);
    EXPECT_EQ(VTProcess::getProcessId("ping*.exe"), 0u);
    // The caller itself never counts.
    EXPECT_EQ(VTProcess::findProcessByImageName("process_tests*"), 0u);
}

TEST(RunUntilStopped, ChildEndingByItselfIsReported)
{
    SimRootGuard root;
    StopFlag stop;
    Conditional running;
    std::string out, err;
    std::mutex mutex;
    ConsoleLogCapture log;
    VTProcess::runUntilStopped(R"(sh -c "echo hello; echo bad >&2")", stop, running, out, err, mutex, true);
    EXPECT_EQ(running.get(), 0);
    EXPECT_EQ(out, "hello\n");
    EXPECT_EQ(err, "bad\n");
    EXPECT_TRUE(log.contains("command terminated unexpectedly"));
    // The child was already gone, so there was nothing for taskkill to end.
    EXPECT_TRUE(StandinCommands::journal("taskkill").empty());
}

TEST(RunUntilStopped, CommandLineIsCutAtTheSystemsLongest)
{
    SimRootGuard root;
    StopFlag stop;
    Conditional running;
    std::string out, err;
    std::mutex mutex;
    const std::string line = "route print " + std::string(40000, 'x');
    VTProcess::runUntilStopped(line, stop, running, out, err, mutex, false);
    auto runs = StandinCommands::journal("route");
    ASSERT_EQ(runs.size(), 1u);
    // The line has 12 + 40000 = 40012 characters. The last 7245 are dropped and the command still
    // runs, rather than being refused.
    EXPECT_EQ(runs[0].commandLine, line.substr(0, 32767));
}

TEST(RunUntilStopped, StopRequestEndsTheChildThroughTaskkill)
{
    SimRootGuard root;
    StandinCommands::addScript({0, "ping -t *", "Reply from 127.0.0.1\r\n", "", 0, true});
    StopFlag stop;
    Conditional running;
    std::string out, err;
    std::mutex mutex;
    // Set by the runner before it calls runUntilStopped, so it is valid once running has become 1.
    std::atomic<pid_t> runnerThread{0};
    std::thread runner([&] {
        runnerThread = static_cast<pid_t>(::syscall(SYS_gettid));
        VTProcess::runUntilStopped("ping -t 127.0.0.1", stop, running, out, err, mutex, true);
    });
    ASSERT_TRUE(running.waitFor(5000, 1));
    uint32_t pid = 0;
    // Looks for up to 2 s, as running may be 1 before the process can be found by name.
    for (int i = 0; i < 100 && !pid; ++i) {
        pid = VTProcess::findProcessByImageName("ping.exe");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(pid, 0u);
    // The child can be listed before its first line has reached the reader.
    const auto replied = [&] {
        // The reader appends to out while the child runs, so the test takes the same mutex it
        // handed to runUntilStopped.
        std::lock_guard lock(mutex);
        return !out.empty();
    };
    for (int i = 0; i < 500 && !replied(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The running child costs its runner no wake-up: it sleeps on the
    // child's end and the stop together until the stop comes.
    EXPECT_EQ(testsupport::pollTimeoutOf(::getpid(), runnerThread.load()), "-1");
    // Started just before the stop, so it holds only what ending the child logs.
    ConsoleLogCapture log;
    stop = true;
    runner.join();
    EXPECT_FALSE(log.contains("process didn't die when told to"));
    EXPECT_EQ(running.get(), 0);
    EXPECT_FALSE(alive(pid));
    // taskkill writes its journal entry after the kill that ended the wait.
    auto kills = StandinCommands::journal("taskkill");
    // Allows up to 60 s, 3000 turns of 20 ms; the loop normally leaves as soon as the entry is
    // there.
    for (int i = 0; i < 3000 && kills.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kills = StandinCommands::journal("taskkill");
    }
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].commandLine, "taskkill /F /T /pid " + std::to_string(pid));
    std::lock_guard lock(mutex);
    EXPECT_EQ(out, "Reply from 127.0.0.1\r\n");
}

TEST(Kyvsim, ScriptsAndShowsStandInCommands)
{
    SimRootGuard root;
    std::string kyvsim = SimRootGuard::binary("kyvsim").string();
    std::string out;
    // The script is registered by a separate kyvsim process, and the certutil run below obeys it:
    // scripts are shared through the root, not held in one process's memory.
    ASSERT_EQ(VTProcess::runProcess(kyvsim + R"( cmd script "certutil -addstore *" --stdout added --exit 5)", &out,
                                    nullptr, u"", -1, 10000 * kMs),
              0);
    // Emptied between runs so that each check sees the output of its own run.
    out.clear();
    EXPECT_EQ(VTProcess::runProcess(R"(certutil -addstore Root "C:\ProgramData\KYV Connect\ca.crt")", &out, nullptr,
                                    u"", -1, 10000 * kMs),
              5);
    EXPECT_EQ(out, "added");
    out.clear();
    ASSERT_EQ(VTProcess::runProcess(kyvsim + " cmd journal certutil", &out, nullptr, u"", -1, 10000 * kMs), 0);
    // One line per run: the exit code, a tab, then the command line.
    EXPECT_EQ(out, "5\tcertutil -addstore Root \"C:\\ProgramData\\KYV Connect\\ca.crt\"\n");
}

TEST(WorkingDirectory, MovesToTheProgramFolder)
{
    // The working directory belongs to the whole process, so it is put back for tests that run
    // later.
    auto previous = std::filesystem::current_path();
    VTProcess::setWorkingDirectoryToExe();
    // On Linux /proc/self/exe links to the running program, which gives the expected folder
    // independently of the code under test.
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
    std::filesystem::current_path(previous);
}
