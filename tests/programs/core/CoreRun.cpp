/*
 * Puts the core's programs into the simulated Windows folders and gives the tests the means to
 * start it, wait for it, stop it and read what it wrote. start returns at once and is followed by
 * waitForPort, interrupt and waitForExit, while run covers a whole call that ends by itself and
 * also returns its output. The processes share no memory with the test: the port comes through a
 * VTSettings value and the logs through files.
 */
#include "CoreRun.h"

#include "core/server/DevOverrides.h"
#include "corelib/VTSettings.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceSecurity.h"
#include "platform/host/WinPath.h"
#include "support/EnrolledDevice.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;
using kyv::platform::WinPath;

CoreRun::CoreRun()
{
    const fs::path product = WinPath::toHost("C:\\Program Files\\KYV Connect");
    // copy_file creates no folders and refuses to overwrite, so the product folder must already
    // exist and hold neither program.
    fs::copy_file(SimRootGuard::binary("kyvcore"), product / "kyvcore.exe");
    fs::copy_file(SimRootGuard::binary("crashpad_handler"), product / "crashpad_handler.exe");
    // Plain-text logs, so that the test can read them.
    VTSettings::saveSetting(DevOverrides::kDeveloperSwitch, "1");
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(seedEnrolledDevice(kUdid));
}

Process CoreRun::start(const std::string& arguments)
{
    ProcessLauncher::Options options;
    // Nobody reads this process's output, and an unread pipe would block the core once it was
    // full.
    options.stdoutMode = ProcessLauncher::Stream::Null;
    ProcessLauncher::Started started;
    std::string line = std::string(kCore) + (arguments.empty() ? "" : " " + arguments);
    EXPECT_EQ(ProcessLauncher::start(line, options, started), Win32Error::kSuccess);
    return started.process;
}

uint32_t CoreRun::run(const std::string& arguments, std::string* output)
{
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    EXPECT_EQ(ProcessLauncher::start(std::string(kCore) + " " + arguments, options, started), Win32Error::kSuccess);
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting for the exit: the other way round, a program with more
    // output than the pipe holds would never finish. The limit of waitForExit starts only
    // afterwards, so run suits only calls that end by themselves.
    for (ssize_t n; (n = ::read(started.stdoutFd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(started.stdoutFd);
    if (output)
        *output = text;
    return waitForExit(started.process);
}

int CoreRun::waitForPort(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::string port = VTSettings::getSetting("winCoreListPort");
        if (!port.empty())
            return std::stoi(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

uint32_t CoreRun::waitForExit(const Process& process, std::chrono::milliseconds limit)
{
    if (process.wait(limit.count()) != Process::kWaitObject0) {
        // 99 marks a forced end, apart from the 0, 1, 2 and -1 the tests expect.
        process.terminate(99);
        // The end of the log names the step the stop was waiting on.
        const std::string log = coreLog();
        size_t from = log.size();
        for (int lines = 0; lines < 40 && from > 0; ++lines)
            from = log.rfind('\n', from - 1);
        ADD_FAILURE() << "kyvcore did not end in time; its log ends:\n"
                      << log.substr(from == std::string::npos ? 0 : from);
        return 99;
    }
    uint32_t code = 0;
    EXPECT_TRUE(process.exitCode(code));
    return code;
}

void CoreRun::interrupt(const Process& process)
{
    ::kill(static_cast<pid_t>(process.id()), SIGINT);
}

std::string CoreRun::readFile(const std::string& windowsPath)
{
    // A file that does not exist gives an empty string, so a search in a log not yet written
    // simply finds nothing.
    std::ifstream in(WinPath::toHost(windowsPath));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string CoreRun::coreLog()
{
    return readFile("C:\\ProgramData\\KYV Connect\\log\\core.log");
}

bool CoreRun::running(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The state letter stands two places after the parenthesis that closes the program name, as in
    // "1234 (kyvcore) S 1". The last one is looked for because a name may contain parentheses
    // itself. Z is a process that has ended but was not yet collected, which counts as not
    // running, as does a missing file.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::string CoreRun::serviceLog()
{
    return readFile("C:\\Program Files\\KYV Connect\\servicelog.txt");
}

void CoreRun::defineService()
{
    using SCM = kyv::platform::ServiceControlManager;
    SCM::Config config;
    config.startType = SCM::kAutoStart;
    config.binaryPathName = kCore;
    SCM::Handle handle;
    // Only defines the service; the test starts it. A failed ASSERT leaves just this function, not
    // the calling test.
    ASSERT_EQ(SCM::createService("KYV Connect", config, kyv::platform::ServiceSecurity::kAllAccess, handle),
              Win32Error::kSuccess);
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    }
    return out;
}
