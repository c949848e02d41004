// A root with a gateway runs its services in the machine's network
// namespace, with the machine's /var/run/wireguard.
#include "support/GatewayGuard.h"
#include "support/ServiceFixture.h"

#include "platform/host/MachineNamespace.h"
#include "platform/host/Win32Error.h"
#include "platform/sim/gateway/Gateway.h"
#include "platform/sim/gateway/NamespaceProcesses.h"

#include <sys/stat.h>

using kyv::platform::Gateway;
using kyv::platform::MachineNamespace;
using kyv::platform::NamespaceProcesses;
using kyv::platform::Win32Error;

namespace {

// Identifies a network namespace by the inode of the process's ns/net entry: two processes share a
// namespace when the numbers are equal. Takes a process id or "self", and gives 0 when the entry
// cannot be read, for instance because the process has ended.
ino_t networkOf(const std::string& process)
{
    struct stat info { };
    return ::stat(("/proc/" + process + "/ns/net").c_str(), &info) == 0 ? info.st_ino : 0;
}

} // namespace

using ServiceNamespaceTest = ServiceFixture;

TEST_F(ServiceNamespaceTest, AServiceOfARootWithAGatewayRunsInTheMachinesNamespaceUntilTheGatewayStops)
{
    GatewayGuard gateway;
    // A host that cannot run a gateway skips the test; a gateway that could run but did not start
    // fails it.
    if (!gateway.skipReason().empty())
        GTEST_SKIP() << gateway.skipReason();
    ASSERT_TRUE(gateway.started()) << gateway.output();
    const Gateway::Names names = Gateway::names();
    const auto machine = NamespaceProcesses::identity(names.machineNamespace);
    ASSERT_TRUE(machine);

    auto handle = create("KYV Test", commandLine("KYV Test"));
    ASSERT_EQ(0u, SCM::startService(handle, {}));
    ASSERT_EQ(SCM::kRunning, waitFor(handle, SCM::kRunning).back().first);
    SCM::Status status;
    ASSERT_EQ(0u, SCM::queryStatus(handle, status));
    const std::string pid = std::to_string(status.processId);
    // Both comparisons are needed: the service is in the machine's namespace, and the test itself
    // is not, so the first match cannot come from one namespace shared by all.
    EXPECT_EQ(networkOf(pid), *machine);
    EXPECT_NE(networkOf("self"), *machine);
    // Its /var/run/wireguard (/run/wireguard: /var/run is a link) is the
    // machine's folder of the root.
    std::ofstream(names.machineWireguardFolder / "marker") << "machine";
    // /proc/PID/root shows the file tree as that process sees it, mounts included. The marker is
    // visible there and not at the same path of the host.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + pid + "/root/run/wireguard/marker"));
    EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/marker"));

    // The stop ends what runs in the machine, the service included.
    std::string said;
    ASSERT_EQ(GatewayGuard::stop(&said), 0) << said;
    EXPECT_EQ(SCM::kStopped, waitFor(handle, SCM::kStopped).back().first);
}

TEST_F(ServiceNamespaceTest, AMachineNamespaceThatIsGoneKeepsTheServiceFromStarting)
{
    // Records a namespace that does not exist. The stream is a temporary, so the file is written
    // and closed before the start reads it. The start must then fail, not fall back to running the
    // service in the host's namespace.
    std::ofstream(MachineNamespace::file())
        << R"({"machineNamespace":"kyvm-gone-0000","machineWireguardFolder":")" << m_root.root().string() << R"("})";
    auto handle = create("KYV Test", commandLine("KYV Test"));
    EXPECT_EQ(Win32Error::kPathNotFound, SCM::startService(handle, {}));
    SCM::Status status;
    ASSERT_EQ(0u, SCM::queryStatus(handle, status));
    EXPECT_EQ(SCM::kStopped, status.currentState);
    EXPECT_EQ(0u, status.processId);
    EXPECT_EQ(report(), "") << "the program never ran";
}
