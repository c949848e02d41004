#include "CurlBridgeFixture.h"

#include "corelib/BridgeTrust.h"

namespace {

class BridgeTrustTest : public bridgetest::CurlBridgeFixture {
protected:
    // A client of its own, which knows no bridge CA until it is given one.
    uint32_t askWith(VTCurl& client)
    {
        uint32_t status = 0;
        client.getKyvAgentV2Response(httptest::kUdid, bridge->port(), "serverNames", "", false, status);
        return status;
    }
};

} // namespace

TEST_F(BridgeTrustTest, TheWrappedCaLetsAClientReachTheBridgeAndFollowsItsChanges)
{
    bridge->route("POST", "/serverNames", TestBackend::Reply{200, "{}"});
    VTCurl client;
    client.setUDID(httptest::kUdid);
    EXPECT_NE(askWith(client), 200u) << "no CA yet";

    BridgeTrust trust;
    ASSERT_TRUE(trust.refresh(client));
    EXPECT_EQ(askWith(client), 200u);

    // Another CA wrapped in its place: the client follows it, and a bridge
    // with the old certificate is no longer trusted.
    const auto other = TestBackend::makeAuthority(workDir, "Another Bridge CA");
    VTSettings::saveSetting("sharedSecret",
                            BridgeSecret::wrap(workDir, other.pem(), httptest::kUdid, KYVConstants::sharedConstant()));
    ASSERT_TRUE(trust.refresh(client));
    EXPECT_NE(askWith(client), 200u);

    // A secret that does not open for this device is no CA at all.
    VTSettings::saveSetting("UDID", "another-device");
    EXPECT_FALSE(trust.refresh(client));
}
