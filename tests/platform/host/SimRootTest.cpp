/*
 * Checks that a simulated root leads to one loopback address, the same for every spelling tried
 * and different between the roots made here. The root is chosen through an environment variable,
 * which the tests set for a limited scope before asking for the address. The last test asks again
 * from a child process without root's rights.
 */
#include "platform/host/SimRoot.h"

#include "support/ScopedEnv.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

using kyv::platform::SimRoot;

namespace {

bool inLoopbackRange(const std::string& address)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

TEST(SimRoot, EachRootHasALoopbackAddressOfItsOwnWhateverItsSpelling)
{
    std::set<std::string> addresses;
    for (int i = 0; i < 3; ++i) {
        // Made inside the loop, so each pass gets a new root.
        SimRootGuard sim;
        const std::string address = SimRoot::loopbackAddress();
        EXPECT_TRUE(inLoopbackRange(address)) << address;
        EXPECT_NE(address, "127.0.0.1");
        for (const std::string& spelled : {sim.root().string() + "/./", sim.root().string() + "//"}) {
            ScopedEnv root(SimRoot::kEnvName, spelled.c_str());
            EXPECT_EQ(SimRoot::loopbackAddress(), address) << spelled;
        }
        addresses.insert(address);
    }
    // A set drops duplicates, so three entries mean three different addresses.
    EXPECT_EQ(addresses.size(), 3u);
}

// Without KYV_SIM_ROOT the programs share the default root, and so its address.
TEST(SimRoot, WithoutARootNamedTheDefaultRootsAddressIsUsed)
{
    ScopedEnv unset(SimRoot::kEnvName, nullptr);
    const std::string address = SimRoot::loopbackAddress();
    EXPECT_TRUE(inLoopbackRange(address)) << address;
    const std::string defaultRoot = SimRoot::path().string();
    ScopedEnv named(SimRoot::kEnvName, defaultRoot.c_str());
    EXPECT_EQ(SimRoot::loopbackAddress(), address);
}

// The desktop program runs as the signed-in user, who cannot look inside a
// private folder above the root, and must still meet its core.
TEST(SimRoot, AnOrdinaryAccountComputesTheSameAddressBelowAPrivateFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as nobody";
    SimRootGuard sim;
    const std::filesystem::path hidden = sim.root() / "private" / "root";
    std::filesystem::create_directories(hidden);
    // Only the owner may now pass through this folder, so the child below cannot reach the root
    // inside it.
    std::filesystem::permissions(sim.root() / "private", std::filesystem::perms::owner_all);
    ScopedEnv root(SimRoot::kEnvName, hidden.c_str());
    const std::string address = SimRoot::loopbackAddress();

    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to do it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const std::string seen = SimRoot::loopbackAddress();
        ::_exit(::write(answer[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 4);
    }
    ::close(answer[1]);
    char buffer[64] = {};
    // The parent closed its own writing end above, so if the child exits without writing, this
    // read returns 0 and does not block.
    const ssize_t n = ::read(answer[0], buffer, sizeof buffer - 1);
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), address);
}

} // namespace
