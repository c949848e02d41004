/*
 * Writes different descriptions of a network namespace into the root's file and checks where a
 * task then runs, or that it does not run. Without a namespace in the file, the work stays in the
 * caller's own. With one that cannot be entered, the task is skipped and the reason is left in the
 * problem text.
 */
#include "support/SimRootGuard.h"

#include "platform/host/MachineNamespace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using kyv::platform::MachineNamespace;

namespace {

// On Linux each thread has its own network namespace, hence thread-self, and the inode number
// tells one namespace from another.
ino_t ownNetwork()
{
    // Zeroed first, so a failed stat gives 0.
    struct stat info { };
    ::stat("/proc/thread-self/ns/net", &info);
    return info.st_ino;
}

} // namespace

TEST(MachineNamespace, ARootWithoutAGatewayStaysInTheCallersNamespace)
{
    SimRootGuard root;
    EXPECT_FALSE(MachineNamespace::ofRoot());
    const ino_t before = ownNetwork();
    bool ran = false;
    ino_t inside = 0;
    std::string problem;
    EXPECT_TRUE(MachineNamespace::run([&] { ran = true; inside = ownNetwork(); }, &problem)) << problem;
    EXPECT_TRUE(ran);
    EXPECT_EQ(inside, before);

    // A file without the machine's namespace names none either.
    std::ofstream(MachineNamespace::file()) << R"({"endpoint":"198.18.99.2:51820"})";
    EXPECT_FALSE(MachineNamespace::ofRoot());
    EXPECT_TRUE(MachineNamespace::enter(&problem)) << problem;
    EXPECT_EQ(ownNetwork(), before);
}

TEST(MachineNamespace, ANamespaceThatIsGoneFailsLoudlyAndRunsNothing)
{
    SimRootGuard root;
    std::ofstream(MachineNamespace::file())
        << R"({"machineNamespace":"kyvm-gone-0000","machineWireguardFolder":")" << root.root().string() << R"("})";
    // Reading the description does not check that the namespace exists; that comes out only when
    // something is to run in it.
    auto place = MachineNamespace::ofRoot();
    ASSERT_TRUE(place);
    EXPECT_EQ(place->netns, "kyvm-gone-0000");
    bool ran = false;
    std::string problem;
    EXPECT_FALSE(MachineNamespace::run([&] { ran = true; }, &problem));
    EXPECT_FALSE(ran);
    EXPECT_NE(problem.find("kyvm-gone-0000 is gone"), std::string::npos) << problem;

    // A name that would leave /run/netns is refused, whatever the file says.
    EXPECT_FALSE(MachineNamespace::run(
        {"../../etc", root.root().string()}, [&] { ran = true; }, &problem));
    EXPECT_FALSE(ran);

    // Half a description is an error, not a machine without a namespace.
    std::ofstream(MachineNamespace::file()) << R"({"machineNamespace":"kyvm-gone-0000"})";
    EXPECT_THROW(MachineNamespace::ofRoot(), std::runtime_error);
    // Where ofRoot throws, enter returns false and names the absent field in the problem text.
    EXPECT_FALSE(MachineNamespace::enter(&problem));
    EXPECT_NE(problem.find("machineWireguardFolder"), std::string::npos) << problem;
}
