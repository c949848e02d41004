/*
 * Checks how ProcessLauncher::token maps the KYV_SIM_ACCOUNT entry in a process's environment to
 * an account, a user name and an elevated flag. One test starts its processes through
 * ProcessLauncher::start; the other forks them directly, so that the Linux user can differ from
 * the account named in the entry. Tokens are read while the processes still run, and the processes
 * are ended afterwards.
 */
#include "platform/processes/ProcessLauncher.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

using kyv::platform::Process;
using kyv::platform::ProcessLauncher;

namespace {

// A process the product did not start, with the given environment entry, as the given Linux user.
pid_t spawnSleep(const char* account, uid_t uid)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: once setuid has given up root, setgid would no longer be
        // permitted. A uid of 0 skips both calls and keeps the caller's identity.
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(3);
        const std::string entry = std::string("KYV_SIM_ACCOUNT=") + account;
        char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        char* const envp[] = {const_cast<char*>(entry.c_str()), nullptr};
        ::execve("/bin/sleep", argv, envp);
        ::_exit(127);
    }
    // Until the exec has laid out the new environment: before it the entry
    // read is the test's, and in the middle of it, after the new image is
    // named but before its environment is in place, there is none at all.
    const std::string entryWithEnd = std::string("KYV_SIM_ACCOUNT=") + account + '\0';
    const std::string environmentFile = "/proc/" + std::to_string(child) + "/environ";
    // Up to 2000 tries 5 ms apart give the exec about 10 seconds. After that the child is returned
    // anyway, and the caller's token checks show the failure.
    for (int i = 0; i < 2000; ++i) {
        std::ifstream file(environmentFile, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The whole file must match, which works because envp holds a single entry and /proc ends
        // each entry with a null byte.
        if (text == entryWithEnd)
            break;
        ::usleep(5000);
    }
    return child;
}

// The waitpid after the kill reaps the child, so no zombie keeps its id in use.
void end(pid_t child)
{
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

} // namespace

TEST(ProcessToken, TheAccountAProcessWasStartedUnderIsItsToken)
{
    SimRootGuard root;
    struct Case {
        const char* account;
        const char* user;
        bool elevated;
    };
    for (const Case c : {Case{"LocalSystem", "SYSTEM", true}, Case{"Administrator", "Administrator", true},
                         Case{"User", "User", false}}) {
        ProcessLauncher::Options options;
        options.environment = {{"KYV_SIM_ACCOUNT", c.account}};
        ProcessLauncher::Started started;
        ASSERT_EQ(ProcessLauncher::start("sleep 30", options, started), 0u);
        const std::optional<ProcessLauncher::Token> token = ProcessLauncher::token(started.process.id());
        ASSERT_TRUE(token.has_value()) << c.account;
        EXPECT_EQ(token->account, c.account);
        EXPECT_EQ(token->user, c.user);
        EXPECT_EQ(token->elevated, c.elevated) << c.account;
        started.process.terminate(1);
        started.process.wait(-1);
    }
    // This id lies above the highest process id Linux hands out, so it cannot meet a running
    // process.
    EXPECT_FALSE(ProcessLauncher::token(0x7ffffff0u).has_value());
}

TEST(ProcessToken, OthersRunAsTheirOwnAccountButOnlyRootMayNameOne)
{
    SimRootGuard root;
    if (::geteuid() != 0)
        GTEST_SKIP() << "a process of another Linux account needs root";
    const pid_t system = spawnSleep("LocalSystem", 0);
    // The same LocalSystem entry as above, but under an unprivileged uid: the claim is expected to
    // be ignored and the token to read User, not elevated.
    const pid_t nobody = spawnSleep("LocalSystem", 65534);
    const auto systemToken = ProcessLauncher::token(uint32_t(system));
    const auto nobodyToken = ProcessLauncher::token(uint32_t(nobody));
    end(system);
    end(nobody);
    ASSERT_TRUE(systemToken && nobodyToken);
    EXPECT_EQ(systemToken->user, "SYSTEM");
    EXPECT_TRUE(systemToken->elevated);
    EXPECT_EQ(nobodyToken->account, "User");
    EXPECT_FALSE(nobodyToken->elevated);
}
