#include "CoreRun.h"

#include "core/server/KYVDatabase.h"
#include "platform/host/HostState.h"
#include "platform/net/NetState.h"
#include "support/KyvsimRun.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

using namespace kyv::platform;

bool ipv6Bound(const std::string& name)
{
    bool bound = false;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
        auto interface = NetState::findInterface(tx, name);
        bound = interface && interface->ipv6Enabled;
    });
    return bound;
}

// The core unbound IPv6 on both adapters before it stopped; it starts again
// with only Wi-Fi connected and gives IPv6 back to that one as it ends.
TEST(Ipv6RestoreTest, ARestartedCoreBindsIPv6AgainOnTheConnectedAdaptersItHadUnbound)
{
    CoreRun run;
    for (const char* status : {"down", "up"}) {
        // "Ethernet" is the enrolled device's own adapter.
        const std::string name = status[0] == 'd' ? "Ethernet 2" : "Wi-Fi";
        int code = -1;
        runKyvsim({"adapter", "add", name, "--type", status[0] == 'd' ? "6" : "71", "--status", status, "--address",
                   status[0] == 'd' ? "192.168.1.10/24" : "10.20.0.5/16", "--ipv6", "0"},
                  &code);
        ASSERT_EQ(code, 0) << name;
    }
    KYVDatabase(Settings).setSetting("adaptersWeDisabledIPV6On", "Ethernet 2:Wi-Fi");

    Process core = run.start();
    ASSERT_NE(CoreRun::waitForPort(), 0);
    ::kill(static_cast<pid_t>(core.id()), SIGTERM);
    // The exit pass runs the binding command before the core ends: a loaded
    // machine may need longer than for a bare stop.
    EXPECT_EQ(CoreRun::waitForExit(core, std::chrono::seconds(90)), 0u);

    EXPECT_TRUE(ipv6Bound("Wi-Fi"));
    EXPECT_FALSE(ipv6Bound("Ethernet 2"));
    EXPECT_EQ(KYVDatabase(Settings).getSetting("adaptersWeDisabledIPV6On", "missing"), "Ethernet 2");
    const std::string log = CoreRun::coreLog();
    EXPECT_NE(log.find("we disabled ipv6 previously on Ethernet 2:Wi-Fi"), std::string::npos);
    EXPECT_NE(log.find("we already disabled on Wi-Fi restoring program state"), std::string::npos);
    EXPECT_NE(log.find("ensuring ipv6 on Wi-Fi is re-enabled if we disabled it"), std::string::npos);
    EXPECT_EQ(log.find("ensuring ipv6 on Ethernet 2"), std::string::npos);
}

} // namespace
