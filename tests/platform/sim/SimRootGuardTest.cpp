#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program left running in the root whose end another program of the root
// answers at once, as the service manager restarts a service whose process
// ended: the guard's end must leave neither a program nor a root behind.
// The pipeline's reader reacts as soon as its writer, the earlier program,
// is gone; a guard that ended the programs one by one let it write into
// the removed root (and so make the root again).
TEST(SimRootGuardTest, ProgramsThatAnswerAnotherOnesEndAreAllStoppedFirst)
{
    const fs::path outside = fs::temp_directory_path() / ("kyv-guard-test-" + std::to_string(::getpid()));
    fs::create_directories(outside);
    const std::string ready = (outside / "ready").string();
    const std::string reacted = (outside / "reacted").string();
    pid_t shell = -1;
    fs::path root;
    {
        SimRootGuard guard;
        root = guard.root();
        const std::string script = "sleep 1000 | { : > \"$0\"; cat; : > \"$1\"; mkdir -p \"$KYV_SIM_ROOT/host\"; }";
        std::string sh = "/bin/sh", c = "-c";
        std::string readyArg = ready, reactedArg = reacted, body = script;
        char* argv[] = {sh.data(), c.data(), body.data(), readyArg.data(), reactedArg.data(), nullptr};
        ASSERT_EQ(posix_spawn(&shell, "/bin/sh", nullptr, nullptr, argv, environ), 0);
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(ready) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(ready));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(shell, &status, 0), shell);
    EXPECT_FALSE(fs::exists(reacted)) << "a program of the root ran on after another one ended";
    EXPECT_FALSE(fs::exists(root));
    fs::remove_all(outside);
}

} // namespace
