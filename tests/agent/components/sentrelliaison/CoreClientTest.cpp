#include "LiaisonFixture.h"

#include "corelib/VTCurl.h"

using namespace bridgetest;

// The core service's own bridge client against the agent's bridge.
TEST_F(LiaisonFixture, CoreClientReachesTheBridge)
{
    startServing();
    VTCurl client;
    client.setUDID(kUdid);
    client.setKyvAgentV2CA(readFile(caFile));
    EXPECT_TRUE(client.pingKyvAgentV2("", port, kUdid));

    uint32_t status = 0;
    EXPECT_EQ(client.getKyvAgentV2Response(kUdid, port, "home", "udid=x", true, status), "{\"home\":1}");
    EXPECT_EQ(status, 200u);
    ASSERT_EQ(roles.homeCalls.size(), 1u);
    EXPECT_EQ(roles.homeCalls[0], std::make_pair(std::string("udid=x"), true));

    // A core that trusts another CA never sends its authorization there.
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj '/CN=Other CA' -keyout "
            + quoted(dir / "other.key") + " -out " + quoted(dir / "other.pem"));
    client.setKyvAgentV2CA(readFile(dir / "other.pem"));
    EXPECT_FALSE(client.pingKyvAgentV2("", port, kUdid));
}
