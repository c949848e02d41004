#include "BackendRun.h"

#include "corelib/KYVConstants.h"
#include "corelib/VTCurl.h"
#include "platform/sim/StandinCommands.h"
#include "platform/sockets/OutboundGuard.h"
#include "support/SimRootGuard.h"

#include <gmock/gmock.h>

using ::testing::HasSubstr;

namespace {

// The core's HTTPS client, as it starts: the built-in API host, which only
// the hosts file resolves, and the machine's ROOT store as its trust.
TEST(ProductClient, TheCoresClientReachesTheBackEndByItsBuiltInName)
{
    if (!BackendRun::canListenOn443())
        GTEST_SKIP() << "the back end listens on port 443, which needs root";
    SimRootGuard sim;
    kyv::platform::StandinCommands::Script serial;
    serial.pattern = "wmic bios get serialnumber";
    serial.stdoutText = "SerialNumber\r\nPF3X9K\r\n";
    kyv::platform::StandinCommands::addScript(serial);

    VTCurl before;
    const ApiResponse unresolved = before.getResponse(ApiRequest(KYVConstants::kHomeUrl, Home).setTimeoutMs(10000));
    EXPECT_NE(unresolved.getCode(), 200);
    // Without the hosts file's line the name would have gone to a DNS server.
    const auto refused = kyv::platform::OutboundGuard::journal();
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.back().kind, "dns");
    EXPECT_EQ(refused.back().address, KYV_DEFAULT_API_HOST);
    kyv::platform::OutboundGuard::clearJournal();

    BackendRun backend;
    ASSERT_EQ(backend.start(), 0) << backend.output();
    VTCurl curl;
    const ApiResponse home = curl.getResponse(ApiRequest(KYVConstants::kHomeUrl, Home).setTimeoutMs(10000));
    EXPECT_EQ(home.getCode(), 200);
    EXPECT_THAT(home.getBody(), HasSubstr(R"("vpnModes":["tramvex"])"));
    const ApiResponse analyzers = curl.getResponse(ApiRequest(std::string(KYVConstants::kAnalyzersUrl) + "1", Analyzers).setTimeoutMs(10000));
    EXPECT_EQ(analyzers.getCode(), 200);
    EXPECT_EQ(analyzers.getBody(), "[]");

    const std::string log = runKyvsim({"backend", "requests"});
    EXPECT_THAT(log, ::testing::MatchesRegex("GET\t/v2/agent/home\t[^\n]+\t200\nGET\t/v1/agent/analyzers/1\t[^\n]+\t200\n"));

    // No name went to a DNS server this time.
    for (const auto& attempt : kyv::platform::OutboundGuard::journal())
        EXPECT_NE(attempt.kind, "dns") << attempt.address;
}

} // namespace
