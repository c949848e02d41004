/*
 * Drives the built kyvsim binary from outside and compares what it prints and its exit status.
 * Each test first makes a SimRootGuard, whose root the child processes then use as their simulated
 * host. Plain shell commands go through shellOutput so that stdout and stderr can be told apart,
 * while runKyvsim serves the ordinary calls. The log test plants encrypted files with the openssl
 * tool under keys read from ProtectedSettings, then reads them back through the logs verb, once by
 * plain runs and once from a forked follower over a pipe.
 */
#include "support/KyvsimRun.h"
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include "platform/host/WinPath.h"
#include "platform/registry/ProtectedSettings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using kyv::platform::ProtectedSettings;
using kyv::platform::WinPath;

namespace {

// The trailing backslash lets a file name be appended directly. It is a Windows path, so
// WinPath::toHost has to translate it before files are opened.
const char* const kLogFolder = "C:\\ProgramData\\KYV Connect\\log\\";

// Writes TEXT as the core family's writer does: one AES-256-CBC stream from
// the installed key and IV, padded at its end.
void writeCoreFamilyLog(const std::string& name, const std::string& text)
{
    const fs::path file = WinPath::toHost(std::string(kLogFolder) + name);
    fs::create_directories(file.parent_path());
    const std::string plain = file.string() + ".plain";
    // The unnamed stream closes at the end of this statement, so openssl finds the whole text on
    // disk.
    std::ofstream(plain, std::ios::binary) << text;
    int status = -1;
    // openssl takes -K and -iv as hex digits, so both settings must exist in the root and hold hex
    // text.
    shellOutput("openssl enc -aes-256-cbc -K " + *ProtectedSettings::get("LogCipherKey") + " -iv " +
                    *ProtectedSettings::get("LogCipherIV") + " -in '" + plain + "' -out '" + file.string() + "'",
                &status);
    // Removed before the assertion, which returns from this helper when it fails; the plain copy
    // would otherwise stay in the log folder.
    fs::remove(plain);
    ASSERT_EQ(status, 0);
}

} // namespace

TEST(KyvsimTool, HelpAndUnknownVerbsFollowTheCommandLineConventions)
{
    SimRootGuard root;
    int status = -1;
    const std::string command = "'" + SimRootGuard::binary("kyvsim").string() + "'";
    // With stderr discarded, the usage text has to arrive on stdout.
    EXPECT_NE(shellOutput(command + " --help 2>/dev/null", &status).find("usage: kyvsim VERB"), std::string::npos);
    EXPECT_EQ(status, 0);
    EXPECT_NE(shellOutput(command + " -h 2>/dev/null", &status).find("usage: kyvsim VERB"), std::string::npos);
    EXPECT_EQ(status, 0);
    // Both streams are merged and compared whole, so extra output on either one fails the test.
    EXPECT_EQ(shellOutput(command + " dumb 2>&1", &status),
              "kyvsim: unknown verb 'dumb' (kyvsim --help lists the verbs)\n");
    EXPECT_EQ(status, 2);
    shellOutput(command + " 2>/dev/null", &status);
    EXPECT_EQ(status, 2);
    // A Windows error is named, not only numbered.
    EXPECT_EQ(shellOutput(command + " reg get 'HKLM\\SOFTWARE\\Absent' Value 2>&1", &status),
              "kyvsim reg get: error 2: The system cannot find the file specified.\n");
    EXPECT_EQ(status, 2);
}

TEST(KyvsimTool, EveryVerbButInitRefusesARootWithoutAHost)
{
    SimRootGuard root;
    // The missing root lies inside the guarded one, so what init later creates there is removed
    // with it.
    const fs::path typo = root.root() / "sim-rot";
    const std::string command = "KYV_SIM_ROOT='" + typo.string() + "' '" + SimRootGuard::binary("kyvsim").string() + "'";
    for (const char* verb : {"dump", "svc list", "core status", "path C:\\Windows", "logs"}) {
        int status = -1;
        // The message names the verb without its arguments: "svc list" is cut at the blank to
        // "svc", while "dump" has no blank and stays whole.
        EXPECT_EQ(shellOutput(command + " " + verb + " 2>&1", &status),
                  "kyvsim " + std::string(verb).substr(0, std::string(verb).find(' ')) + ": no simulated host at " +
                      typo.string() + "; run kyvsim init\n")
            << verb;
        EXPECT_EQ(status, 1) << verb;
        // A refused verb must not create the folder as a side effect, or a mistyped root would
        // pass as a host next time.
        EXPECT_FALSE(fs::exists(typo)) << verb;
    }
    int status = -1;
    shellOutput(command + " init >/dev/null", &status);
    EXPECT_EQ(status, 0);
    shellOutput(command + " dump >/dev/null", &status);
    EXPECT_EQ(status, 0);
}

TEST(KyvsimTool, LogsDecryptsEachKindOfLogWithItsRotatedCopiesAndFollowsTheLiveOne)
{
    SimRootGuard root;
    ASSERT_EQ(runKyvsim({"init"}).empty(), false);
    // The higher number is the older copy, so the logs verb has to print .1, then .0, then the
    // live file.
    writeCoreFamilyLog("core.log.1", "oldest line\n");
    writeCoreFamilyLog("core.log.0", "older line\n");
    writeCoreFamilyLog("core.log", "live line\n");
    // A log the developer switch left in plain text reads as it is.
    std::ofstream(WinPath::toHost(std::string(kLogFolder) + "watchdog.log")) << "plain line\n";
    // The agent's: the IV it was written with at its head, each record padded
    // with blanks to whole blocks, no padding of the cipher's own.
    const fs::path agentLog = WinPath::toHost(std::string(kLogFolder) + "kyvagentv2.log");
    const std::string iv = "00112233445566778899aabbccddeeff";
    std::ofstream(agentLog.string() + ".plain") << "level=info msg=\"agent line\"                    \n";
    // With -nopad openssl accepts whole 16-byte blocks only; this record is 48 bytes, three
    // blocks.
    ASSERT_EQ(fs::file_size(agentLog.string() + ".plain") % 16, 0u);
    int status = -1;
    const std::string cipher = agentLog.string() + ".cipher";
    shellOutput("openssl enc -aes-256-cbc -nopad -K " + *ProtectedSettings::get("AgentLogKey") + " -iv " + iv + " -in '" +
                    agentLog.string() + ".plain' -out '" + cipher + "'",
                &status);
    {
        // The inner scope closes the stream, so header and ciphertext are on disk before kyvsim
        // reads them. Each pair of hex digits becomes one byte, "11" giving 0x11, which makes a
        // 16-byte header.
        std::ofstream head(agentLog, std::ios::binary);
        for (size_t i = 0; i < iv.size(); i += 2)
            head.put(static_cast<char>(std::stoi(iv.substr(i, 2), nullptr, 16)));
        head << std::ifstream(cipher, std::ios::binary).rdbuf();
    }
    fs::remove(cipher);
    ASSERT_EQ(status, 0);
    fs::remove(agentLog.string() + ".plain");

    EXPECT_EQ(runKyvsim({"logs", "core.log"}, &status), "oldest line\nolder line\nlive line\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(runKyvsim({"logs", "CORE.LOG"}), "oldest line\nolder line\nlive line\n");
    EXPECT_EQ(runKyvsim({"logs", "watchdog.log"}), "plain line\n");
    // A search instead of an exact match, because the record carries its padding blanks.
    EXPECT_NE(runKyvsim({"logs", "kyvagentv2.log"}).find("msg=\"agent line\""), std::string::npos);
    const std::string listed = runKyvsim({"logs"});
    EXPECT_NE(listed.find("C:\\ProgramData\\KYV Connect\\log\\core.log\t"), std::string::npos) << listed;
    EXPECT_NE(listed.find("C:\\ProgramData\\KYV Connect\\log\\kyvagentv2.log\t"), std::string::npos) << listed;
    runKyvsim({"logs", "absent.log"}, &status);
    EXPECT_EQ(status, 1);

    // --follow prints what the live log gains, as it gains it.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t follower = ::fork();
    if (follower == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(SimRootGuard::binary("kyvsim").c_str(), "kyvsim", "logs", "core.log", "--follow", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string followed;
    // Text gathers in followed across calls. The 200 ms poll keeps the deadline checked while the
    // follower is silent.
    const auto readUntil = [&](const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (followed.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd waiter{out[0], POLLIN, 0};
            if (::poll(&waiter, 1, 200) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            followed.append(buffer, static_cast<size_t>(n));
        }
        return followed.find(text) != std::string::npos;
    };
    EXPECT_TRUE(readUntil("live line\n")) << followed;
    // The file is rewritten whole because the padding sits in its last block: "live line\n" fills
    // one block with padding, the longer text takes two, and the first block changes too.
    writeCoreFamilyLog("core.log", "live line\nnext line\n");
    EXPECT_TRUE(readUntil("next line\n")) << followed;
    // The exact match shows that the rewrite did not make the follower repeat lines it had
    // printed.
    EXPECT_EQ(followed, "oldest line\nolder line\nlive line\nnext line\n");
    ::kill(follower, SIGTERM);
    ::waitpid(follower, nullptr, 0);
    ::close(out[0]);
}
