#include "corelib/SharedSecret.h"
#include "LiaisonFixture.h"

#include "core/server/VTServer.h"
#include "core/sync/heartbeat.h"
#include "corelib/VTSettings.h"

using namespace bridgetest;
using namespace std::chrono_literals;

namespace {

bool waitForSetting(const std::string& name, const std::string& expected)
{
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (VTSettings::getSetting32(name) == expected)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

} // namespace

// The core's heartbeat against the agent's bridge: without the bridge's CA
// the link goes off; with the CA the core unwraps from "sharedSecret" it comes
// back on.
TEST_F(LiaisonFixture, CoreHeartbeatTurnsTheAgentLinkOnWithTheUnwrappedCa)
{
    startServing();
    const std::string ca = SharedSecret::unwrap(kUdid, value("sharedSecret"));
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);

    auto heartbeat = velto::core::makeHeartbeater(
        "", [] { return kUdid; }, [](const std::string& name) { return VTSettings::getSetting32(name); },
        [](const std::string& name, const std::string& v) { VTSettings::saveSetting(name, v); }, 50ms);
    EXPECT_TRUE(waitForSetting("heartbeatSucceeded", "0"));

    heartbeat->setAgentCertificate(ca);
    EXPECT_TRUE(waitForSetting("heartbeatSucceeded", "1"));
    heartbeat.reset();
}
