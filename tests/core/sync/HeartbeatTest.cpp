#include "core/sync/heartbeat.h"
#include "corelib/VTSettings.h"
#include "platform/sockets/LoopbackSocket.h"

#include "support/SimRootGuard.h"
#include "support/TestBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using velto::core::makeHeartbeater;

namespace {

constexpr const char* kUdid = "3f2a9c1e-7b44-4d0a-9e21-5c8d6f0b1a27";

// One write of a setting, with how many pings the bridge had answered then.
struct Write {
    std::string name;
    std::string value;
    size_t pings;
};

class HeartbeatTest : public testing::Test {
protected:
    HeartbeatTest()
    {
        const auto dir = m_sim.root() / "ca";
        std::filesystem::create_directories(dir);
        m_authority = TestBackend::makeAuthority(dir, "Bridge Test CA");
        m_bridge = std::make_unique<TestBackend>(m_authority, kUdid, kyv::platform::LoopbackSocket::localHost());
        VTSettings::saveSetting("sharedPort", std::to_string(m_bridge->port()));
    }

    // Two pings overlap when one takes longer than the interval, and their
    // answers may then be counted out of order. Tests that script an order
    // take kOrderedInterval, far longer than a ping on loopback takes even
    // on a loaded machine under the sanitizers.
    static constexpr std::chrono::milliseconds kOrderedInterval = 400ms;

    std::unique_ptr<velto::core::Heartbeater> start(const std::string& ca, std::chrono::milliseconds interval = 120ms,
                                                    velto::core::Recovered recovered = {})
    {
        return makeHeartbeater(
            ca, [] { return std::string(kUdid); }, [](const std::string& name) { return VTSettings::getSetting32(name); },
            [this](const std::string& name, const std::string& value) {
                VTSettings::saveSetting(name, value);
                std::lock_guard lock(m_mutex);
                m_writes.push_back({name, value, m_bridge->requests().size()});
            },
            interval, std::move(recovered));
    }

    std::vector<Write> writes()
    {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

    // Waits (bounded) until the bridge has seen count pings.
    void waitForPings(size_t count) { ASSERT_TRUE(m_bridge->waitForRequests(count, 60s)); }

    SimRootGuard m_sim;
    TestBackend::Authority m_authority;
    std::unique_ptr<TestBackend> m_bridge;
    std::mutex m_mutex;
    std::vector<Write> m_writes;
};

} // namespace

TEST_F(HeartbeatTest, FourFailuresTurnTheLinkOffAndTwoAnsweredPingsTurnItBackOn)
{
    const auto start503 = TestBackend::Reply(503);
    m_bridge->route("GET", "/heartbeat", {start503, start503, start503, start503, TestBackend::Reply(401),
                                          TestBackend::Reply(200), TestBackend::Reply(200)});
    const int64_t before = std::time(nullptr);
    auto heartbeat = start(m_authority.pem(), kOrderedInterval);
    EXPECT_EQ(VTSettings::getSetting32("heartbeatSucceeded"), "1");
    waitForPings(9);
    heartbeat.reset();

    // Creation, the fourth failure (with the failure time), then the second
    // answer after the 401 broke the run of successes. A ping slower than
    // the interval lets the next one reach the bridge before its verdict is
    // written, so the bridge may have seen more pings by then, never fewer.
    const std::vector<Write> seen = writes();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].name, "heartbeatSucceeded");
    EXPECT_EQ(seen[0].value, "1");
    EXPECT_EQ(seen[0].pings, 0u);
    EXPECT_EQ(seen[1].value, "0");
    EXPECT_GE(seen[1].pings, 4u);
    EXPECT_EQ(seen[2].name, "LastHeartbeatFailure");
    EXPECT_GE(std::stoll(seen[2].value), before);
    EXPECT_EQ(seen[3].value, "1");
    EXPECT_GE(seen[3].pings, 7u);
    EXPECT_EQ(VTSettings::getSetting32("heartbeatSucceeded"), "1");

    // Every ping named the bridge by the identifier and carried the link's authorization.
    for (const auto& request : m_bridge->requests()) {
        EXPECT_EQ(request.path, "/heartbeat");
        EXPECT_TRUE(request.hasHeader("Authorization"));
    }
}

// The bridge back after a failed ping is told once, at its first answer,
// even before the verdict turns; answers without a failure before tell nothing.
TEST_F(HeartbeatTest, TheFirstAnswerAfterAFailureTellsThatTheBridgeIsBack)
{
    const auto ok = TestBackend::Reply(200);
    const auto fail = TestBackend::Reply(503);
    m_bridge->route("GET", "/heartbeat", {ok, ok, fail, ok, ok, ok});
    std::mutex mutex;
    std::vector<size_t> told;
    auto heartbeat = start(m_authority.pem(), kOrderedInterval, [&] {
        std::lock_guard lock(mutex);
        told.push_back(m_bridge->requests().size());
    });
    waitForPings(6);
    heartbeat.reset();
    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_GE(told[0], 4u);
}

TEST_F(HeartbeatTest, ThreeFailuresBetweenAnswersWriteNothing)
{
    const auto fail = TestBackend::Reply(503);
    m_bridge->route("GET", "/heartbeat", {fail, fail, fail, TestBackend::Reply(200), fail, fail, fail,
                                          TestBackend::Reply(200)});
    auto heartbeat = start(m_authority.pem(), kOrderedInterval);
    waitForPings(8);
    heartbeat.reset();
    for (const Write& write : writes())
        EXPECT_EQ(write.value, "1");
    EXPECT_EQ(VTSettings::getSetting32("LastHeartbeatFailure"), "");
}

TEST_F(HeartbeatTest, WithoutTheBridgeCaNoPingLeavesAndTheLinkGoesOff)
{
    m_bridge->route("GET", "/heartbeat", TestBackend::Reply(200));
    auto heartbeat = start("");
    for (int i = 0; i < 100 && VTSettings::getSetting32("heartbeatSucceeded") != "0"; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(VTSettings::getSetting32("heartbeatSucceeded"), "0");
    EXPECT_GE(heartbeat->failureCount(), 4);
    EXPECT_TRUE(m_bridge->requests().empty());

    // Once the CA arrives, two answered pings bring the link back.
    heartbeat->setAgentCertificate(m_authority.pem());
    waitForPings(2);
    for (int i = 0; i < 100 && VTSettings::getSetting32("heartbeatSucceeded") != "1"; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(VTSettings::getSetting32("heartbeatSucceeded"), "1");
}

TEST_F(HeartbeatTest, AVerdictClearedByAnotherWriterIsRestored)
{
    m_bridge->route("GET", "/heartbeat", TestBackend::Reply(200));
    auto heartbeat = start(m_authority.pem());
    waitForPings(1);
    VTSettings::saveSetting("heartbeatSucceeded", "0");
    const size_t seen = m_bridge->requests().size();
    waitForPings(seen + 2);
    EXPECT_EQ(VTSettings::getSetting32("heartbeatSucceeded"), "1");
    EXPECT_EQ(heartbeat->failureCount(), 0);
}

TEST_F(HeartbeatTest, DestroyedHeartbeatSendsNothingMore)
{
    m_bridge->route("GET", "/heartbeat", TestBackend::Reply(200));
    auto heartbeat = start(m_authority.pem(), 200ms);
    EXPECT_EQ(heartbeat->interval(), 200ms);
    EXPECT_EQ(heartbeat->successCount(), 2);
    EXPECT_EQ(heartbeat->successThreshold(), 2);
    EXPECT_EQ(heartbeat->failureThreshold(), 4);
    heartbeat.reset();
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(m_bridge->requests().empty());
    EXPECT_EQ(writes().size(), 1u);
}
