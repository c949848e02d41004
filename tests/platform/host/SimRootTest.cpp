#include "platform/host/SimRoot.h"

#include "support/ScopedEnv.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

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

} // namespace
