// A service of a root with a gateway listens for its controls on the
// machine's loopback; a controller outside that namespace still reaches it.
#include "support/GatewayGuard.h"
#include "support/ServiceFixture.h"

using ServiceNamespaceControlTest = ServiceFixture;

TEST_F(ServiceNamespaceControlTest, AStopFromOutsideTheMachinesNamespaceReachesTheService)
{
    GatewayGuard gateway;
    if (!gateway.skipReason().empty())
        GTEST_SKIP() << gateway.skipReason();
    ASSERT_TRUE(gateway.started()) << gateway.output();

    auto handle = create("KYV Test", commandLine("KYV Test"));
    ASSERT_EQ(0u, SCM::startService(handle, {}));
    ASSERT_EQ(SCM::kRunning, waitFor(handle, SCM::kRunning).back().first);
    SCM::Status status;
    ASSERT_EQ(0u, SCM::controlService(handle, SCM::kControlStop, status));
    EXPECT_EQ(SCM::kStopped, waitFor(handle, SCM::kStopped).back().first);
    ASSERT_EQ(0u, SCM::queryStatus(handle, status));
    EXPECT_EQ(0u, status.processId);
}
