/*
 * Drives the monitor cycle by cycle under a hand-moved clock and checks the snapshot, the log, the
 * look-ups and the connect-test requests. The tests cover the moves between the Start, Up and Down
 * states, the intervals of pings and connect tests, the round robin through the probe lists and
 * the handling of failures. Expected times are offsets from the fixed start, the sum of all steps
 * so far. Ping results need an extra step: wait for the log line of the ping, then run one more
 * cycle.
 */
#include "MonitorFixture.h"

#include <rapidjson/document.h>

#include "agent/components/sentrelliaison/UnavailableReply.h"

namespace monitortest {
namespace {

using kyv::agent::networkmonitor::Pinger;
using Strings = std::vector<std::string>;

// Counts the lines that hold all the parts, in whatever order they stand; an empty list of parts
// would match each line.
int countLines(const AgentLogCapture& log, const std::vector<std::string>& parts)
{
    int n = 0;
    for (const auto& line : log.lines()) {
        bool all = true;
        for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
        // The flag adds 1 or 0.
        n += all;
    }
    return n;
}

TEST_F(MonitorFixture, OneCycleFillsTheSnapshotThatTheUnavailableReplyCarries)
{
    start();
    EXPECT_EQ(snapshot(), kyv::agent::typedefs::NetworkState{}) << "all zero before the first cycle";
    cycle();
    // The first cycle starts the ping but does not wait for it; without this line the next cycle
    // could run before the result is there.
    ASSERT_TRUE(log.waitFor("pingTest: stats", 1, 60s));
    EXPECT_EQ(pinger->counts(), std::vector<int>{10});
    EXPECT_EQ(pinger->TargetIP(), "127.0.0.1");
    cycle();

    auto state = snapshot();
    EXPECT_EQ(state.State, 2);
    EXPECT_TRUE(state.ExternalConnectivity);
    EXPECT_TRUE(state.InternalConnectivity);
    // The move from Start to Up came in the first cycle and the second changed nothing, so the
    // time stays at 10 s.
    EXPECT_EQ(state.LastStateChange, at(10s));
    EXPECT_EQ(state.LastSuccessfulDNSDomain, "pub2.test") << "the public list goes second, its position moved on";
    EXPECT_EQ(state.LastDNSSuccess, at(20s));
    EXPECT_EQ(state.LastMSConnectSuccess, at(20s)) << "the first Up cycle tests at once";
    EXPECT_EQ(state.LastMSConnectAttempt, at(20s)) << "only the Up state stamps its tests";
    EXPECT_EQ(state.LastPingAttempt, at(10s));
    EXPECT_EQ(state.LastPingSuccess, at(10s));
    // 10 replies with a sum of 1200 µs average 120 µs; 10 of 10 came back, so the loss is 0.
    EXPECT_EQ(state.LastPingRTT, 120us);
    EXPECT_EQ(state.LastPingPacketLoss, 0);
    EXPECT_EQ(state.LastConnectedVorsel, "127.0.0.1");
    // Each cycle asks the internal list first, then the public one, and stops at the first name
    // that answers: api and pub1 at 10 s, fleet and pub2 at 20 s.
    EXPECT_EQ(resolver->queries(), (Strings{"api.test", "pub1.test", "fleet.test", "pub2.test"}));
    EXPECT_EQ(countLines(log, {"connectivityHealthCheck: network state change", "prev=NetworkStart", "curr=NetworkUP"}), 1);

    // Builds the reply straight from the snapshot, without a bridge, to check how the fields look
    // as JSON.
    auto document = kyv::agent::sentrelliaison::UnavailableReply{}.document(state);
    ASSERT_FALSE(document.err);
    rapidjson::Document doc;
    doc.Parse(document.value.c_str());
    ASSERT_TRUE(doc.IsObject()) << document.value;
    const auto& s = doc["network_state_snapshot"];
    EXPECT_EQ(s["state"].GetInt(), 2);
    EXPECT_TRUE(s["internal_connectivity"].GetBool());
    EXPECT_TRUE(s["external_connectivity"].GetBool());
    EXPECT_STREQ(s["last_successful_dns_domain"].GetString(), "pub2.test");
    EXPECT_STREQ(s["last_ping_rtt"].GetString(), "120µs");
    EXPECT_EQ(s["last_ping_packet_loss"].GetDouble(), 0);
}

TEST_F(MonitorFixture, ConnectivityFlagsFollowTheListsThatResolve)
{
    struct Case {
        std::set<std::string> good;
        bool internal, external;
        std::int64_t state;
    } cases[] = {
        {{"pub2.test"}, false, true, 2},
        {{"fleet.test"}, true, false, 2},
        {{}, false, false, 1},
    };
    for (const auto& c : cases) {
        resolver->resolve(c.good);
        // Without a target no ping is sent, which leaves only the look-ups and the connect test at
        // work.
        setSetting("lastClosestServer", "");
        start();
        cycle();
        auto state = snapshot();
        EXPECT_EQ(state.InternalConnectivity, c.internal) << testing::PrintToString(c.good);
        EXPECT_EQ(state.ExternalConnectivity, c.external) << testing::PrintToString(c.good);
        EXPECT_EQ(state.State, c.state) << testing::PrintToString(c.good);
        stop();
        // The next monitor gets a fresh control, bus and client. The new control counts its waits
        // from zero, so the expected count must start again with it.
        waits = 0;
        ticks = std::make_shared<tickertest::TickControl>();
        bus = std::make_shared<kyv::agent::dispatcher::MessageDispatcher>();
        client = kyv::agent::parceler::Parceler::New(bus);
    }
}

TEST_F(MonitorFixture, ACaptivePortalKeepsTheNetworkDown)
{
    // Status 200 with the wrong text: the test must judge the body, not just the status.
    server.answer(200, "<html>Login</html>");
    start();
    cycle();
    EXPECT_EQ(snapshot().State, 1);
    EXPECT_EQ(countLines(log, {"CheckNetworkStart: msconnect test failed", "msConnectTest: data mismatch: suspect captive portal: 3c68746d6c3e4c6f67696e3c2f68746d6c3e"}),
              1);

    // Down runs the test in every cycle; a redirect to the right page passes.
    setSetting("networkConnectTestUrl", server.url("/redirect"));
    // Time runs from 10 s here to 20 s, then 30 s, where the right body brings the monitor Up.
    cycle();
    EXPECT_EQ(snapshot().State, 1) << "the address is read once, at creation";
    server.answer(200, "Microsoft Connect Test");
    cycle();
    EXPECT_EQ(snapshot().State, 2);
    EXPECT_EQ(snapshot().LastMSConnectAttempt, Clock::time_point{}) << "Start and Down do not stamp their tests";
    // Now at 90 s: the first test made in the Up state, and so the first to be stamped.
    cycle(60s);
    EXPECT_EQ(snapshot().LastMSConnectAttempt, at(90s)) << "the first Up cycle tests at once";
    server.answer(302, "");
    // Taken just before the cycle, so the comparison covers that one cycle. At 150 s only 60 s
    // have passed since the test at 90 s.
    const int before = server.requests();
    cycle(60s);
    EXPECT_EQ(server.requests(), before) << "then only after 120 s";
    EXPECT_EQ(snapshot().State, 2);
    // At 211 s the last test is 121 s old, so a new one is due and meets the 302, which names no
    // location to follow.
    cycle(61s);
    EXPECT_EQ(snapshot().State, 1) << "a failed periodic test moves Up to Down though DNS works";
    EXPECT_EQ(countLines(log, {"CheckNetworkStart: msconnect failed", "non-200 response: suspect captive portal: 302"}), 1);
    EXPECT_EQ(snapshot().LastMSConnectAttempt, at(211s));
    server.answer(200, "Microsoft Connect Test");
    cycle();
    EXPECT_EQ(snapshot().State, 2) << "Down tests again at once";
}

TEST_F(MonitorFixture, ARedirectedPortalPageIsAMismatchToo)
{
    // The redirect itself is followed and does not fail the test; the page it leads to is what
    // gets compared.
    setSetting("networkConnectTestUrl", server.url("/redirect"));
    server.answer(200, "portal");
    start();
    cycle();
    EXPECT_EQ(snapshot().State, 1);
    EXPECT_EQ(countLines(log, {"data mismatch: suspect captive portal: 706f7274616c"}), 1);
}

TEST_F(MonitorFixture, ProbingSwitchedOffRunsNoCycleButTheTopicAnswers)
{
    setSetting("activeProbing", "0");
    start();
    cycle();
    cycle(100s);
    EXPECT_TRUE(resolver->queries().empty());
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(snapshot(), kyv::agent::typedefs::NetworkState{});

    setSetting("activeProbing", "1");
    // The switch was read at the start, at 0 s. The cycles so far ran at 10 s and 110 s; this one,
    // at 119 s, still uses the old value, and the next, at 120 s, reads the new one.
    cycle(9s);
    EXPECT_TRUE(resolver->queries().empty()) << "read again only 120 s after the last read";
    cycle(1s);
    EXPECT_FALSE(resolver->queries().empty());
    EXPECT_EQ(snapshot().State, 2);
}

TEST_F(MonitorFixture, PingResultsAndTheirFailures)
{
    // 3 of 10 replies came back: a loss of 70 percent, and 90 ms / 3 = 30 ms on average.
    pinger->script({3, 90ms, {}});
    start();
    cycle();
    ASSERT_TRUE(log.waitFor("pingTest: stats", 1, 60s));
    cycle();
    auto state = snapshot();
    EXPECT_DOUBLE_EQ(state.LastPingPacketLoss, 70);
    EXPECT_EQ(state.LastPingRTT, 30ms);
    EXPECT_EQ(state.LastPingSuccess, at(10s));

    // With no replies there is nothing to average, and the round-trip time is expected as 0.
    pinger->script({0, 0ms, {}});
    // The clock goes from 20 s to 141 s, which makes the next ping due.
    cycle(121s);
    ASSERT_TRUE(log.waitFor("pingTest: stats", 2, 60s));
    cycle();
    state = snapshot();
    EXPECT_DOUBLE_EQ(state.LastPingPacketLoss, 100);
    EXPECT_EQ(state.LastPingRTT, 0ms);
    EXPECT_EQ(state.LastPingSuccess, at(10s)) << "no reply leaves the last success";
    EXPECT_EQ(state.LastPingAttempt, at(141s));

    // The script has 5 replies as well as an error; a loss of 50 percent would show that they had
    // been used despite it.
    pinger->script({5, 5ms, kyv::agent::Error::make("socket: operation not permitted")});
    cycle(121s);
    ASSERT_TRUE(log.waitFor("pingTest: failed to monitor pings", 1, 60s));
    cycle();
    EXPECT_DOUBLE_EQ(snapshot().LastPingPacketLoss, 100) << "a failed test leaves the previous results";
    EXPECT_EQ(countLines(log, {"pingTest: failed to monitor pings", "operation not permitted"}), 1);
}

TEST_F(MonitorFixture, NoTargetOrOneThatIsNoAddressRunsNoPing)
{
    setSetting("lastClosestServer", "");
    start();
    cycle();
    // At 131 s the second attempt is due, so the message about the missing target comes twice,
    // once for each attempt.
    cycle(121s);
    EXPECT_EQ(log.count("not running ping test because there is no last vorsel connected"), 2);
    auto state = snapshot();
    EXPECT_EQ(state.LastConnectedVorsel, "");
    EXPECT_EQ(state.LastPingAttempt, at(131s)) << "the attempt is stamped all the same";
    EXPECT_EQ(state.LastPingRTT, 0ms);

    // Last, as the ping task ends on its own after its warning.
    setSetting("lastClosestServer", "gw.example.test:443");
    cycle(121s);
    ASSERT_TRUE(log.waitFor("pingTest: failed to parse IP for last connected Vorsel", 1, 60s));
    // The quotes of the address stand escaped in the log line, hence the backslashes in the
    // expected text.
    EXPECT_EQ(countLines(log, {"pingTest: failed to parse IP for last connected Vorsel", "ParseAddr(\\\"gw.example.test:443\\\"): unable to parse IP"}),
              1)
        << testing::PrintToString(log.lines());
    // Neither the empty target nor the unreadable one got as far as an echo request.
    EXPECT_TRUE(pinger->counts().empty());
    EXPECT_EQ(snapshot().LastConnectedVorsel, "gw.example.test:443") << "read at each copy";
}

TEST_F(MonitorFixture, APingStillRunningIsNotStartedTwice)
{
    setSetting("lastClosestServer", "198.18.0.9");
    // Held before the start, so the very first ping blocks inside the fake.
    pinger->hold(true);
    start();
    cycle();
    // Makes sure the ping is inside the fake before the next one falls due. The cycle below still
    // runs to its end, as it does not wait for the ping.
    ASSERT_TRUE(pinger->waitForStarted(1));
    cycle(121s);
    EXPECT_EQ(log.count("connectivityHealthCheck: ping test still running"), 1);
    EXPECT_EQ(pinger->counts().size(), 1u);
    EXPECT_EQ(pinger->TargetIP(), "198.18.0.9");
    // The held ping now finishes with the default reply, and its log line shows that the monitor
    // still takes the late result.
    pinger->hold(false);
    ASSERT_TRUE(log.waitFor("pingTest: stats", 1, 60s));
}

TEST_F(MonitorFixture, AFailingHostIsLoggedOnceAMinuteAndTheListsGoRoundRobin)
{
    setSetting("networkProbeDomains", "bad.test,pub1.test,pub2.test");
    resolver->resolve({"pub1.test", "pub2.test", "api.test", "fleet.test"});
    setSetting("lastClosestServer", "");
    start();
    // 18 cycles cover 10 s to 180 s. bad.test is tried in the first, third, fifth cycle and so on:
    // 9 failures, of which those at 10, 70 and 130 s are logged, each a full minute after the one
    // before.
    for (int i = 0; i < 18; ++i) cycle();
    EXPECT_EQ(countLines(log, {"isDNSup: dns failed", "domain=bad.test"}), 3) << "at 10 s, 70 s and 130 s";

    // Each cycle starts where the last one stopped: bad.test fails, pub1 answers; then pub2; then bad again.
    std::vector<std::string> publicQueries;
    // The internal look-ups run in between and are left out, so only the order within the public
    // list is compared.
    for (const auto& q : resolver->queries())
        if (q.find("pub") == 0 || q.find("bad") == 0) publicQueries.push_back(q);
    // A fatal check, as the slice below needs at least five entries.
    ASSERT_GE(publicQueries.size(), 5u);
    EXPECT_EQ(Strings(publicQueries.begin(), publicQueries.begin() + 5),
              (Strings{"bad.test", "pub1.test", "pub2.test", "bad.test", "pub1.test"}));
    EXPECT_EQ(pauses.size(), 9u) << "200 ms after each failed look-up, in every second cycle";
    EXPECT_EQ(pauses.front(), 200ms);
}

TEST_F(MonitorFixture, AnEmptyPublicListCountsAsUpWithoutLookups)
{
    // A lone comma holds no name, so the list comes out empty.
    setSetting("networkProbeDomains", ",");
    setSetting("lastClosestServer", "");
    start();
    cycle();
    // The internal names are still set and would resolve, yet they are not asked either. That is
    // why both flags stay false below although the state is 2.
    EXPECT_TRUE(resolver->queries().empty());
    auto state = snapshot();
    EXPECT_EQ(state.State, 2);
    EXPECT_FALSE(state.InternalConnectivity);
    EXPECT_FALSE(state.ExternalConnectivity);
}

} // namespace
} // namespace monitortest
