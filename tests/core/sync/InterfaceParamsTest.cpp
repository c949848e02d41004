/*
 * Checks the form text that describes the host's network, with adapters, routes and the ARP cache
 * set up through kyvsim commands and public-address lookups answered by the test back end. A test
 * arranges the simulated host, then calls build or updateNetworkIP on an object whose hooks lead
 * to the networking code and back into the fixture. The short form holds the gateway's MAC and
 * address; the full form adds the adapters and the public address. The failures covered are an
 * absent gateway, an absent MAC and echo services that give no usable address.
 */
#include "JobFixture.h"

#include "core/sync/InterfaceParams.h"
#include "corelib/VTNetworking.h"
#include "support/KyvsimRun.h"

#include <gmock/gmock.h>

using namespace jobtest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

void kyvsim(const std::vector<std::string>& args)
{
    // Starts at -1 so that a run which reports no status fails the check. The assertion leaves
    // just this helper, not the calling test.
    int status = -1;
    runKyvsim(args, &status);
    ASSERT_EQ(status, 0) << ::testing::PrintToString(args);
}

// A host with a default route through 192.168.1.1 (whose MAC is cached)
// and two connected adapters with gateways; the echo services are the test
// back end.
class InterfaceParamsTest : public JobFixture {
protected:
    void seed()
    {
        kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--index", "7", "--address",
                "192.168.1.20/24", "--gateway", "192.168.1.1"});
        // The name holds "&" and "=", which separate fields and values in the form, so it would
        // break the text if it went in unencoded.
        kyvsim({"adapter", "add", "Wi-Fi&Home=1", "--type", "71", "--status", "up", "--index", "9", "--address",
                "10.4.0.8/16", "--gateway", "10.4.0.1"});
        kyvsim({"route", "add", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7", "--metric", "5"});
        kyvsim({"arp", "add", "192.168.1.1", "00-15-5d-0a-0b-0c", "7"});
    }
    InterfaceParams make()
    {
        InterfaceParams::Hooks hooks;
        hooks.defaultGateway = [] {
            int ifIndex = 0;
            return VTNetworking::getDefaultGateway(ifIndex);
        };
        hooks.lookupMac = [](const std::string& gateway) { return VTServer::lookupGatewayMac(gateway); };
        // Also runs when no MAC was found: the value is recorded either way, but notice 14 goes
        // out just for a found one.
        hooks.storeMac = [this](const std::string& mac, bool found) {
            storedMac = mac;
            if (found)
                notice(14, 0, mac.c_str());
        };
        hooks.connectedAdapters = [] { return KYVAdapters::getConnectedAdapters(false); };
        hooks.adaptersToJson = [](const KYVAdapters::AdapterList& list) { return KYVAdapters::adaptersToJson(list); };
        hooks.fetch = [this](const std::string& url, int32_t timeoutMs, std::string& body) {
            int32_t status = 0;
            body = curl->getNormalResponse(url, timeoutMs, status);
            // The body is assigned even for an error status, so the result decides: a 500 with a
            // valid address in it does not count.
            return status >= 200 && status <= 299;
        };
        // The order matters: /ip is asked first and / is the fallback.
        hooks.echoUrls = {"https://" + backend.host() + "/ip", "https://" + backend.host() + "/"};
        // Reads the flag at call time, so a test can flip raw on an object it has already built.
        hooks.rawValues = [this] { return raw; };
        return InterfaceParams(hooks);
    }

    // Tells a stored empty MAC from no call to storeMac at all.
    std::string storedMac = "unset";
    bool raw = false;
};

TEST_F(InterfaceParamsTest, ShortFormIsTheGatewayMacAndTheEncodedGateway)
{
    seed();
    InterfaceParams params = make();
    EXPECT_EQ(params.build(true), "gatewayMac=00155D0A0B0C&gatewayIp=MTkyLjE2OC4xLjE,");
    ASSERT_EQ(noticesWith(14).size(), 1u);
    EXPECT_EQ(noticesWith(14)[0].text, "00155D0A0B0C");
    EXPECT_THAT(logText(), HasSubstr("getInterfaceParams: Calculated gateway ip from routing table as 192.168.1.1"));
}

TEST_F(InterfaceParamsTest, FullFormNamesEveryAdapterWithAGateway)
{
    seed();
    backend.route("GET", "/ip", TestBackend::Reply{200, "203.0.113.7\n"});
    InterfaceParams params = make();
    const std::string text = params.build(false);
    EXPECT_THAT(text, StartsWith("gatewayMac=00155D0A0B0C&interfaceCidrs="));
    EXPECT_THAT(text, HasSubstr("&primaryIP=192.168.1.20&primaryIP=10.4.0.8&"));
    EXPECT_THAT(text, HasSubstr("&interfaceGateways={ \"192.168.1.20\\/255.255.255.0\": \"192.168.1.1\", "
                                "\"10.4.0.8\\/255.255.0.0\": \"10.4.0.1\" }&networkIP=203.0.113.7"));
    // The adapter name's "&" and "=" are percent-encoded in the form.
    EXPECT_THAT(text, HasSubstr("Wi-Fi%26Home%3D1"));
    // Both adapters appear in the form, but primaryIP() gives the address of the one added last.
    // The public address comes without the reply's newline.
    EXPECT_EQ(params.primaryIP(), "10.4.0.8");
    EXPECT_EQ(params.publicIP(), "203.0.113.7");

    raw = true;
    EXPECT_THAT(params.build(false), HasSubstr("Wi-Fi&Home=1"));
}

TEST_F(InterfaceParamsTest, PublicAddressFallsToTheSecondServiceThenToZeros)
{
    InterfaceParams params = make();
    backend.route("GET", "/ip", TestBackend::Reply{200, "<html><body>203.0.113.9</body></html>"});
    // The page at /ip contains an address but is not one, so despite its 200 the second service is
    // asked. The blank and line end around that answer are dropped.
    backend.route("GET", "/", TestBackend::Reply{200, " 198.51.100.4\r\n"});
    EXPECT_TRUE(params.updateNetworkIP());
    EXPECT_EQ(params.publicIP(), "198.51.100.4");
    backend.route("GET", "/", TestBackend::Reply{500, "198.51.100.4"});
    // With both services failing, the address found before is replaced by zeros rather than kept.
    EXPECT_FALSE(params.updateNetworkIP());
    EXPECT_EQ(params.publicIP(), "0.0.0.0");
}

TEST_F(InterfaceParamsTest, MissingMacOrGateway)
{
    // The adapter names a gateway, but the lookup goes by the routing table, which has no default
    // route yet, so the wait runs out.
    kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--index", "7", "--address",
            "192.168.1.20/24", "--gateway", "192.168.1.1"});
    InterfaceParams params = make();
    // No gateway at all: 30 one-second waits, then nothing.
    EXPECT_EQ(params.build(true), "");
    EXPECT_EQ(secondSteps(), 30);

    kyvsim({"route", "add", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7"});
    EXPECT_EQ(params.build(true), "gatewayIp=MTkyLjE2OC4xLjE,");
    // storeMac ran with an empty string, which replaced "unset".
    EXPECT_EQ(storedMac, "");
    EXPECT_TRUE(noticesWith(14).empty());
    const std::string text = logText();
    EXPECT_THAT(text, HasSubstr("getInterfaceParams: Gateway ip address still empty after 30 seconds, bailing out"));
    EXPECT_THAT(text, HasSubstr("Couldn't determine the MAC Address of Gateway"));
}

TEST(FormValueTest, OnlyTheFormsOwnSignsAreEncoded)
{
    // The percent sign is encoded along with the separators; otherwise a literal "%26" in a value
    // would decode to "&".
    EXPECT_EQ(InterfaceParams::encodeValue("a%b&c=d+e f/g,{\"h\"}"), "a%25b%26c%3Dd%2Be f/g,{\"h\"}");
}

} // namespace
