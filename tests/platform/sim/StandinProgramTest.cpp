#include "support/SimRootGuard.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/StandinCommands.h"
#include "platform/sim/MachineFacts.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::StandinCommands;
using kyv::platform::WinPath;
namespace fs = std::filesystem;

namespace {

struct Output {
    uint32_t exitCode = 0;
    std::string out;
    std::string err;
};

std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

Output run(const std::string& commandLine)
{
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    options.stderrMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    Output result;
    EXPECT_EQ(0u, ProcessLauncher::start(commandLine, options, started)) << commandLine;
    // Small outputs: stderr fits its pipe while stdout is read.
    result.out = drain(started.stdoutFd);
    result.err = drain(started.stderrFd);
    started.process.wait(-1);
    started.process.exitCode(result.exitCode);
    return result;
}

// The first child of a process, once it has one (0 if none comes).
uint32_t childOf(uint32_t pid)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream in(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t close = text.rfind(')');
            unsigned parent = 0;
            char state = 0;
            if (close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %c %u", &state, &parent) == 2 && parent == pid)
                return static_cast<uint32_t>(std::stoul(name));
        }
        ::usleep(10000);
    }
    return 0;
}

int shell(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(StandinProgram, FormsItDoesNotSimulateFailLoudlyAndAreJournaled)
{
    SimRootGuard root;
    const std::vector<std::string> lines = {
        "route -f",
        "netstat -an",
        "sc pause \"KYV Connect\"",
        "taskkill /FI \"IMAGENAME eq kyvcore.exe\"",
        "wmic os get caption",
        "cmd /k dir",
        "powershell.exe -NonInteractive Get-Date",
        "powershell.exe -NonInteractive Get-Command Expand-Archive",
        "powershell.exe -NonInteractive Compress-Archive -Path 'C:\\x' -DestinationPath 'C:\\y.zip' -Force",
        "powershell.exe -NonInteractive Get-Service -Name 'KYV Connect' | Stop-Service",
        "powershell.exe -NonInteractive -Command \"Remove-Item $env:TEMP\"",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        Output got = run(line);
        EXPECT_EQ(got.exitCode, 1u);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "stand-in: unrecognised command\n");
    }
    auto journal = StandinCommands::journal();
    ASSERT_EQ(journal.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(journal[i].commandLine, lines[i]);
        EXPECT_EQ(journal[i].exitCode, 1u);
        EXPECT_EQ(journal[i].stderrText, "stand-in: unrecognised command\n");
    }

    // A script still answers for any form.
    StandinCommands::addScript({0, "route print", "table", "", 0, false});
    EXPECT_EQ(run("route print").out, "table");
}

TEST(StandinProgram, CompressArchiveWritesARealZipAndFailsOnAMissingPath)
{
    SimRootGuard root;
    fs::path logs = WinPath::toHost("C:\\Users\\Public\\Desktop\\kyv'logs\\");
    fs::create_directories(logs / "sub");
    std::ofstream(logs / "kyvcore.log") << "core line\n";
    std::ofstream(logs / "sub" / "agent.log") << "agent line\n";

    const std::string command = "powershell.exe -NonInteractive Compress-Archive -Path "
                                "'C:\\Users\\Public\\Desktop\\kyv''logs\\'  -DestinationPath "
                                "'C:\\Users\\Public\\Desktop\\kyvlogs.zip'";
    Output made = run(command);
    EXPECT_EQ(made.exitCode, 0u) << made.err;
    fs::path archive = WinPath::toHost("C:\\Users\\Public\\Desktop\\kyvlogs.zip");
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(shell("unzip -tq '" + archive.string() + "' >/dev/null"), 0);
    fs::path out = root.root() / "unzipped";
    ASSERT_EQ(shell("unzip -q '" + archive.string() + "' -d '" + out.string() + "'"), 0);
    std::ifstream agent(out / "kyv'logs" / "sub" / "agent.log");
    std::string line;
    std::getline(agent, line);
    EXPECT_EQ(line, "agent line");

    // PowerShell refuses to overwrite, and a missing folder makes no archive.
    EXPECT_EQ(run(command).exitCode, 1u);
    Output missing = run("powershell.exe -NonInteractive Compress-Archive -Path 'C:\\Users\\Nobody\\' "
                         "-DestinationPath 'C:\\Users\\Public\\Desktop\\other.zip'");
    EXPECT_EQ(missing.exitCode, 1u);
    EXPECT_NE(missing.err.find("'C:\\Users\\Nobody\\' either does not exist"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(WinPath::toHost("C:\\Users\\Public\\Desktop\\other.zip")));
}

TEST(StandinProgram, QueriesAnswerAsWindowsDoes)
{
    SimRootGuard root;
    Output probe = run("powershell.exe -NonInteractive Get-Command Compress-Archive");
    EXPECT_EQ(probe.exitCode, 0u);
    EXPECT_NE(probe.out.find("Function        Compress-Archive"), std::string::npos) << probe.out;

    kyv::platform::MachineFacts::set("bios_serial", "PF3X9K");
    Output serial = run("wmic bios get serialnumber");
    EXPECT_EQ(serial.exitCode, 0u);
    EXPECT_EQ(serial.out, "SerialNumber  \r\r\nPF3X9K        \r\r\n\r\r\n");
}

TEST(StandinProgram, CmdRunsTaskkillWhichEndsTheProcessAndItsTree)
{
    SimRootGuard root;
    auto startSleeper = [](const std::string& line) {
        ProcessLauncher::Started started;
        EXPECT_EQ(0u, ProcessLauncher::start(line, {}, started));
        return started.process;
    };
    Process single = startSleeper("sleep 600");
    Output ended = run("cmd /c TASKKILL /PID " + std::to_string(single.id()));
    EXPECT_EQ(ended.exitCode, 0u) << ended.err;
    EXPECT_EQ(single.wait(-1), Process::kWaitObject0);
    uint32_t code = 0;
    EXPECT_TRUE(single.exitCode(code));
    EXPECT_EQ(code, 1u);

    // /T also ends what the process started, even in a group of its own.
    Process parent = startSleeper("sh -c \"setsid sleep 600 & wait\"");
    uint32_t child = childOf(parent.id());
    ASSERT_NE(child, 0u);
    Output tree = run("taskkill /F /T /pid " + std::to_string(parent.id()));
    EXPECT_EQ(tree.exitCode, 0u) << tree.err;
    EXPECT_EQ(parent.wait(-1), Process::kWaitObject0);
    Process orphan = Process::open(child);
    EXPECT_TRUE(!orphan.valid() || orphan.wait(10000) == Process::kWaitObject0);

    Output missing = run("cmd /c TASKKILL /PID 4194305");
    EXPECT_EQ(missing.exitCode, 128u);
    auto journal = StandinCommands::journal("taskkill");
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].commandLine, "TASKKILL /PID " + std::to_string(single.id()));
}

TEST(StandinProgram, PingAnswersForTheGuardedAddressesAndReallyPingsLoopback)
{
    SimRootGuard root;
    Output unreachable = run("ping -n 2 -w 100 8.8.8.8");
    EXPECT_EQ(unreachable.exitCode, 1u);
    EXPECT_EQ(unreachable.out, "\r\nPinging 8.8.8.8 with 32 bytes of data:\r\nRequest timed out.\r\nRequest timed out.\r\n"
                               "\r\nPing statistics for 8.8.8.8:\r\n"
                               "    Packets: Sent = 2, Received = 0, Lost = 2 (100% loss),\r\n");
    EXPECT_EQ(run("ping -t 127.0.0.1").exitCode, 1u) << "a form it does not simulate";

    if (::geteuid() != 0)
        GTEST_SKIP() << "a real echo needs root here (raw socket)";
    Output loopback = run("ping -n 1 127.0.0.1");
    EXPECT_EQ(loopback.exitCode, 0u) << loopback.out;
    EXPECT_NE(loopback.out.find("Reply from 127.0.0.1: bytes=32"), std::string::npos) << loopback.out;
}
