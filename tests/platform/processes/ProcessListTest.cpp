/*
 * Checks which image the process list shows for a program that was started directly with
 * posix_spawn. The test starts the same ping.exe in three ways, waits until the child has replaced
 * its copy of the test program, and looks its pid up in the list. Each child is killed and reaped
 * before the next starts.
 */
#include "support/SimRootGuard.h"

#include "platform/host/WinPath.h"
#include "platform/processes/ProcessLauncher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kyv::platform::ProcessLauncher;
using kyv::platform::WinPath;

// A pid that is missing gives a text and not an empty result, so a failed comparison says what
// happened.
std::string listedImage(pid_t pid)
{
    for (const auto& entry : ProcessLauncher::list()) {
        if (entry.pid == static_cast<uint32_t>(pid))
            return entry.image;
    }
    return "not listed";
}

} // namespace

// A stand-in started outside the launcher, however a shell names it, is
// listed as the Windows image it plays, not as the one program behind the links.
TEST(ProcessListTest, AStandinStartedOutsideTheLauncherShowsTheImageItPlays)
{
    SimRootGuard root;
    const fs::path system = WinPath::toHost("C:\\Windows\\System32");
    // The file that runs is the same each time. Only the name in argv[0], the working folder and
    // the search path differ, so the listing has to cope with a full path, a relative one and a
    // bare name.
    const struct {
        const char* name;
        std::string called;
        fs::path folder;
        bool onPath;
    } cases[] = {
        {"by its host path", (system / "ping.exe").string(), "/", false},
        {"by a path from its folder", "./ping.exe", system, false},
        {"by its name on the search path", "ping.exe", "/", true},
    };
    const fs::path own = fs::read_symlink("/proc/self/exe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment;
        // The inherited PATH is left out and built anew, so the system folder is on it only in the
        // third case.
        for (char** entry = environ; *entry; ++entry) {
            if (!std::string(*entry).starts_with("PATH="))
                environment.emplace_back(*entry);
        }
        environment.push_back("PATH=" + std::string(c.onPath ? system.string() + ":" : "") + "/usr/bin:/bin");
        // These pointers lead into the strings of environment, which must not grow or change from
        // here until the spawn.
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string called = c.called, loop = "-t", target = "127.0.0.1";
        char* argv[] = {called.data(), loop.data(), target.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sets the folder in the child alone, so "./ping.exe" fits its working folder while the
        // test stays where it is.
        posix_spawn_file_actions_addchdir_np(&actions, c.folder.c_str());
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        // A shell runs the file it found with the name as it was typed.
        const fs::path file = system / "ping.exe";
        const int spawned = ::posix_spawn(&pid, file.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        // Until its exec the child is a copy of this program.
        for (std::error_code error; fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == own;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(listedImage(pid), "C:\\Windows\\System32\\ping.exe");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}
