/*
 * Checks that a refusal from the bridge carries the network state that the monitor last published.
 * Both share the base fixture's bus: the test releases monitor cycles by hand, then makes a call
 * that is refused with 503 and reads the state from its JSON body. Look-ups and pings are
 * scripted, while the connect test goes to a small HTTP server on loopback. Each cycle must have
 * ended before the reply is asked for, which the count of ticker waits ensures.
 */
#include <rapidjson/document.h>

#include "MonitorFixture.h"
#include "agent/components/sentrelliaison/LiaisonFixture.h"

namespace {

using namespace std::chrono_literals;
using kyv::agent::networkmonitor::NetworkMonitor;

// The bridge and the monitor on one bus, as the agent starts them.
struct BridgeSnapshot : bridgetest::LiaisonFixture {
    // The settings must be in place before startMonitor(), as the monitor reads the connect-test
    // address once, at creation.
    void SetUp() override
    {
        LiaisonFixture::SetUp();
        monitortest::setSetting("networkProbeDomains", "pub.test");
        monitortest::setSetting("networkProbeInternalDomains", "api.test");
        monitortest::setSetting("networkConnectTestUrl", connectTest.url());
        monitortest::setSetting("lastClosestServer", "127.0.0.1");
        startServing();
    }
    void TearDown() override
    {
        // Cancelling only asks the monitor to end, so the wait comes before the reset, and both
        // before the base fixture is torn down. A test that never started a monitor has no cancel
        // function to call.
        if (monitor) {
            cancelMonitor();
            EXPECT_TRUE(monitor->Stopped()->waitFor(60s));
            monitor.reset();
        }
        LiaisonFixture::TearDown();
    }

    void startMonitor()
    {
        NetworkMonitor::Options options;
        // The lambda holds the tick control by shared pointer and ignores the interval: time
        // passes only when the test ticks.
        options.newTicker = [control = ticks](std::chrono::steady_clock::duration) {
            return std::make_unique<tickertest::ManualTicker>(control);
        };
        options.dns = resolver;
        options.pause = [](std::chrono::milliseconds) {};
        monitor = NetworkMonitor::New(kyv::agent::parceler::Parceler::New(bus), pinger, options);
        auto [ctx, cancel] = kyv::agent::Context::withCancel(kyv::agent::Context::background());
        cancelMonitor = cancel;
        ASSERT_FALSE(monitor->Start(ctx));
        ASSERT_TRUE(ticks->waitForWaits(++waits));
    }
    void cycle()
    {
        // The wait count is cumulative: 1 after the start, 2 after the first cycle, 3 after the
        // second. Reaching it means the monitor is back at its ticker.
        ticks->tick();
        ASSERT_TRUE(ticks->waitForWaits(++waits));
    }
    rapidjson::Document unavailableReply()
    {
        // A desktop outside every user profile is refused with the unavailable reply.
        bridgetest::Answer answer = call("/collectLogs", auth, std::string("C:\\Windows\\System32"));
        EXPECT_EQ(answer.status, 503);
        rapidjson::Document doc;
        doc.Parse(answer.body.c_str());
        EXPECT_TRUE(doc.IsObject()) << answer.body;
        return doc;
    }

    AgentLogCapture log;
    monitortest::ConnectTestServer connectTest;
    std::shared_ptr<monitortest::FakeResolver> resolver = std::make_shared<monitortest::FakeResolver>();
    std::shared_ptr<monitortest::FakePinger> pinger = std::make_shared<monitortest::FakePinger>();
    std::shared_ptr<tickertest::TickControl> ticks = std::make_shared<tickertest::TickControl>();
    int waits = 0;
    std::shared_ptr<NetworkMonitor> monitor;
    kyv::agent::CancelFunc cancelMonitor;
};

} // namespace

TEST_F(BridgeSnapshot, TheNextUnavailableReplyCarriesTheSnapshotOfTheLastCycle)
{
    resolver->resolve({"pub.test", "api.test"});
    startMonitor();
    {
        auto doc = unavailableReply();
        EXPECT_EQ(doc["network_state_snapshot"]["state"].GetInt(), 0) << "all zero before the first cycle";
    }
    cycle();
    // The ping ends in its own time, so its log line is awaited and one more cycle run before its
    // results are read.
    ASSERT_TRUE(log.waitFor("pingTest: stats", 1, 60s));
    cycle();

    auto doc = unavailableReply();
    ASSERT_TRUE(doc.HasMember("network_state_snapshot"));
    const auto& s = doc["network_state_snapshot"];
    EXPECT_EQ(s["state"].GetInt(), 2);
    EXPECT_TRUE(s["internal_connectivity"].GetBool());
    EXPECT_TRUE(s["external_connectivity"].GetBool());
    EXPECT_STREQ(s["last_successful_dns_domain"].GetString(), "pub.test");
    // The fake pinger's default is 10 replies in 1200 µs: 1200 / 10 = 120 µs, and none of the 10
    // lost.
    EXPECT_STREQ(s["last_ping_rtt"].GetString(), "120µs");
    EXPECT_EQ(s["last_ping_packet_loss"].GetDouble(), 0);

    // Only one public name answers: the back end is out of reach, the Internet is not.
    resolver->resolve({"pub.test"});
    cycle();
    doc = unavailableReply();
    EXPECT_FALSE(doc["network_state_snapshot"]["internal_connectivity"].GetBool());
    EXPECT_TRUE(doc["network_state_snapshot"]["external_connectivity"].GetBool());
    EXPECT_EQ(doc["network_state_snapshot"]["state"].GetInt(), 2);
}
