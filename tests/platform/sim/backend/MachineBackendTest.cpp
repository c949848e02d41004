/*
 * Starts a gateway and then a back end under one simulator root, sends two requests through the
 * core's client and compares the answers with the gateway's own record. The serial number's answer
 * is scripted before the back end starts, and the back end is up before the first request. The
 * client runs inside the callback given to MachineNamespace::run, while the checks run after it on
 * captured results. The expected key, endpoint and address are read from the JSON record, so the
 * test holds no copy of them.
 */
#include "BackendRun.h"

#include "corelib/KYVConstants.h"
#include "corelib/VTCurl.h"
#include "platform/host/MachineNamespace.h"
#include "platform/sim/StandinCommands.h"
#include "support/GatewayGuard.h"
#include "support/SimRootGuard.h"

#include <gmock/gmock.h>

#include <optional>

using kyv::platform::MachineNamespace;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string gatewayMember(const std::string& name)
{
    json_object* document = json_object_from_file(MachineNamespace::file().c_str());
    json_object* member = nullptr;
    std::string value;
    if (document && json_object_object_get_ex(document, name.c_str(), &member))
        value = json_object_get_string(member);
    // The string belongs to the document, so it is copied into value before this release. A file
    // that cannot be read gives a null document, which json_object_put accepts, and the result
    // stays empty.
    json_object_put(document);
    return value;
}

// With a gateway the back end is the machine's: the core's client, run in
// the machine's namespace, reaches it by its built-in name and gets the
// gateway's own endpoint and key; outside that namespace nothing answers.
TEST(MachineBackend, ServesTheMachinesNamespaceWithTheGatewaysKeys)
{
    SimRootGuard sim;
    GatewayGuard gateway;
    if (!gateway.skipReason().empty())
        GTEST_SKIP() << gateway.skipReason();
    ASSERT_TRUE(gateway.started()) << gateway.output();
    kyv::platform::StandinCommands::Script serial;
    serial.pattern = "wmic bios get serialnumber";
    serial.stdoutText = "SerialNumber\r\nPF3X9K\r\n";
    kyv::platform::StandinCommands::addScript(serial);

    BackendRun backend;
    ASSERT_EQ(backend.start(), 0) << backend.output();
    EXPECT_THAT(backend.curl("GET", "/v2/agent/home"), Not(HasSubstr("\n200")));

    std::optional<ApiResponse> home;
    std::optional<ApiResponse> wireguard;
    std::string problem;
    ASSERT_TRUE(MachineNamespace::run(
        [&] {
            VTCurl curl;
            home.emplace(curl.getResponse(ApiRequest(KYVConstants::kHomeUrl, Home).setTimeoutMs(10000)));
            wireguard.emplace(curl.postResponse(ApiRequest(KYVConstants::kWireGuardUrl, WireGuard).setTimeoutMs(10000)));
        },
        &problem))
        << problem;
    ASSERT_TRUE(home && wireguard);
    EXPECT_EQ(home->getCode(), 200);
    EXPECT_THAT(home->getBody(), HasSubstr(R"("vpnModes":["tramvex"])"));
    EXPECT_EQ(wireguard->getCode(), 200) << wireguard->getBody();
    const std::string publicKey = gatewayMember("gatewayPublicKey");
    ASSERT_FALSE(publicKey.empty());
    json_object* document = json_tokener_parse(wireguard->getBody().c_str());
    ASSERT_NE(document, nullptr);
    json_object* text = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(document, "wireguard", &text));
    const std::string configuration = json_object_get_string(text);
    json_object_put(document);
    EXPECT_THAT(configuration, HasSubstr("PublicKey = " + publicKey + "\n"));
    EXPECT_THAT(configuration, HasSubstr("Endpoint = " + gatewayMember("endpoint") + "\n"));
    EXPECT_THAT(configuration, HasSubstr("Address = " + gatewayMember("clientAddress") + "\n"));

    const std::string log = runKyvsim({"backend", "requests"});
    // MatchesRegex has to match the whole log, so it holds exactly these two requests in this
    // order, and the earlier attempt from outside the namespace left no entry.
    EXPECT_THAT(log, ::testing::MatchesRegex("GET\t/v2/agent/home\t[^\n]+\t200\nPOST\t/v1/agent/wireguardfile\t[^\n]+\t200\n"));
    EXPECT_EQ(backend.stop(), 0);
}

} // namespace
