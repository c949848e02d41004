/*
 * Checks the diagnostic report on the link to the local agent, and the port tests beside it,
 * against real sockets on the loopback. Two small socket owners set the scene: one listens, the
 * other only occupies a port, and both free it when they go out of scope, so the lifetime of a
 * local variable decides what a check sees. The report tests save settings under a SimRootGuard,
 * call build() with a Sources of lambdas and fixed values, and compare the keys and values of the
 * json-c object. They release that object with json_object_put once they have copied what they
 * need.
 */
#include "core/sync/AgentLinkDiagnostics.h"
#include "core/sync/heartbeat.h"
#include "corelib/VTSettings.h"
#include "platform/sockets/LocalPorts.h"
#include "platform/sockets/LoopbackSocket.h"

#include "support/SimRootGuard.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// A listening socket on the local host, as the agent's bridge listens; port
// 0 picks a free one.
class Listener {
public:
    // A failed bind or listen leaves the descriptor at -1 and the port at 0, so a test must ask
    // ok() before it uses port(). Nothing here accepts: the kernel completes a connection on its
    // own while the backlog of 4 has room, which is all a connect test needs.
    explicit Listener(int port = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        // With port 0 the kernel picks the number, so the real one has to be read back from the
        // socket; the request held in address would still say 0.
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A port bound on every address of both families and never listened on:
// while it lives nobody else can listen there.
class PortHolder {
public:
    explicit PortHolder(int port)
    {
        m_fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        // Clearing IPV6_V6ONLY makes this one IPv6 socket take the IPv4 port as well. It has to
        // come before bind, as the option cannot change on a bound socket.
        int dualStack = 0;
        ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_any;
        // A port already in use ends here with ok() false, and the caller moves on to another
        // number.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~PortHolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// A heartbeat with constant counters. The values 3, 0, 4 and 2 all differ, so a report that took
// the success threshold for the failure threshold, for instance, would not match.
class FixedHeartbeat : public velto::core::Heartbeater {
public:
    std::chrono::nanoseconds interval() const override { return std::chrono::seconds(5); }
    int64_t failureCount() const override { return 3; }
    int64_t successCount() const override { return 0; }
    int failureThreshold() const override { return 4; }
    int successThreshold() const override { return 2; }
    void setAgentCertificate(const std::string&) override {}
};

// json-c walks an object in the order its members were added, so the result also shows the order
// in which the report was written. The keys are copied and stay valid after the report is
// released.
std::vector<std::string> keysOf(json_object* report)
{
    std::vector<std::string> keys;
    json_object_object_foreach(report, key, value)
    {
        (void)value;
        keys.emplace_back(key);
    }
    return keys;
}

// json_object_get_string hands out memory owned by the object; returning a std::string copies it
// before the caller releases the report. An absent key gives a marker text instead of a crash.
std::string textOf(json_object* report, const char* key)
{
    json_object* member = nullptr;
    return json_object_object_get_ex(report, key, &member) ? json_object_get_string(member) : "<missing>";
}

} // namespace

TEST(LocalPorts, ListeningTestMatchesTheExactPortOnly)
{
    // A listener on a port whose digits hold a port that nothing listens on
    // (held by us): a test that looks for the digits anywhere would find the
    // wrong one. Ports below the ephemeral range are seldom taken.
    for (int suffix = 2000; suffix < 6500; suffix += 7) {
        PortHolder quiet(suffix);
        if (!quiet.ok())
            continue;
        for (int digit = 0; digit < 10; ++digit) {
            // The wider number is the held one with a digit appended: suffix 2000 and digit 0 give
            // 20000, whose text contains 2000. The suffix stops at 6494, so the largest number is
            // 64949, still a valid port.
            Listener wide(suffix * 10 + digit);
            if (!wide.ok())
                continue;
            EXPECT_TRUE(kyv::platform::LocalPorts::isListening(wide.port()));
            // The held port is bound but not listening, so the exact test says no.
            // checkPortListening is expected to say yes for the same port, so the two calls are
            // not interchangeable.
            EXPECT_FALSE(kyv::platform::LocalPorts::isListening(suffix));
            EXPECT_TRUE(AgentLinkDiagnostics::checkPortListening(suffix));
            return;
        }
    }
    FAIL() << "every port pair tried is taken";
}

TEST(LocalPorts, ConnectTestWaitsForTheConnectionInsteadOfFailingAtOnce)
{
    Listener listener;
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(AgentLinkDiagnostics::checkLocalPortConnect(kyv::platform::LoopbackSocket::localHost(), listener.port()),
              "Success: WinAPI - Operation completed");
}

TEST(LocalPorts, ConnectTestReportsRefusalAndBadAddress)
{
    int port = 0;
    {
        // The inner scope closes the listener again. What remains is a port number that was free a
        // moment ago and that nobody listens on, so a connection to it is refused.
        Listener listener;
        ASSERT_TRUE(listener.ok());
        port = listener.port();
    }
    // 10061 is the Winsock number for a refused connection.
    EXPECT_EQ(AgentLinkDiagnostics::checkLocalPortConnect(kyv::platform::LoopbackSocket::localHost(), port),
              "Error: WinAPI - Connection failed: Windows Error Code: 10061");
    EXPECT_EQ(AgentLinkDiagnostics::checkLocalPortConnect("not an address", port),
              "Error: WinAPI - Invalid address/ Address not supported");
}

// Roots side by side share the host's loopback: a bridge of another root on
// the port this root's agent published is not this machine's agent.
TEST(AgentLinkDiagnostics, TheConnectCheckNeverReachesABridgeOfAnotherRoot)
{
    SimRootGuard sim;
    // Declared outside the inner scope so that the listener outlives the other root's guard. It is
    // created while that guard is in place, so the localHost() call in its constructor is made
    // under the other root.
    std::unique_ptr<Listener> otherBridge;
    {
        SimRootGuard other;
        otherBridge = std::make_unique<Listener>();
    }
    ASSERT_TRUE(otherBridge->ok());
    VTSettings::saveSetting("sharedPort", std::to_string(otherBridge->port()));
    // An empty Sources is enough, since only the connect entry is looked at. It must read as a
    // refusal although a listener holds that port number.
    json_object* report = AgentLinkDiagnostics::build({});
    EXPECT_EQ(textOf(report, "can_sharedPort_connect"), "Error: WinAPI - Connection failed: Windows Error Code: 10061");
    json_object_put(report);
}

TEST(AgentLinkDiagnostics, ReportWithoutHeartbeatOrSecret)
{
    SimRootGuard sim;
    Listener bridge;
    ASSERT_TRUE(bridge.ok());
    VTSettings::saveSetting("sharedPort", std::to_string(bridge.port()));
    VTSettings::saveSetting("remoteForceLegacyAgent", "1");

    AgentLinkDiagnostics::Sources sources;
    sources.timestamp = "2026-12-16 10:00:00";
    sources.udid = "udid-1";
    // An unwrap that returns nothing stands for a secret that cannot be decoded. The heartbeat and
    // agentRunning stay unset on purpose of this case.
    sources.unwrap = [](const std::string&, const std::string&) { return std::string(); };
    json_object* report = AgentLinkDiagnostics::build(sources);
    // The order counts as well as the names. With no sharedSecret saved, the report holds the
    // second attempt and both failure entries; with no heartbeat it ends with the entry that says
    // so, and the counters are absent.
    const std::vector<std::string> expected = {"timestamp",
                                               "localForceLegacyAgent",
                                               "remoteForceLegacyAgent",
                                               "kyvAgentV2ServerPort",
                                               "sharedPort_listening",
                                               "can_sharedPort_connect",
                                               "getUDID()",
                                               "strEncodedSecret",
                                               "strEncodedSecret trying again",
                                               "Encoded Secret could not be captured",
                                               "Secret could not be decoded",
                                               "mKyvAgentV2Heartbeat was not initialized"};
    EXPECT_EQ(keysOf(report), expected);
    json_object* member = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(report, "kyvAgentV2ServerPort", &member));
    EXPECT_EQ(json_object_get_int(member), bridge.port());
    ASSERT_TRUE(json_object_object_get_ex(report, "sharedPort_listening", &member));
    EXPECT_TRUE(json_object_get_boolean(member));
    EXPECT_EQ(textOf(report, "can_sharedPort_connect"), "Success: WinAPI - Operation completed");
    EXPECT_EQ(textOf(report, "remoteForceLegacyAgent"), "1");
    EXPECT_EQ(textOf(report, "getUDID()"), "udid-1");
    json_object_put(report);
}

TEST(AgentLinkDiagnostics, ReportWithHeartbeatAndUnwrappedSecretShowsNoCertificate)
{
    SimRootGuard sim;
    // Text that is no number must come out as port 0, checked below, and must not stop the rest of
    // the report.
    VTSettings::saveSetting("sharedPort", "not a port");
    VTSettings::saveSetting("sharedSecret", "d3JhcHBlZA==");
    FixedHeartbeat heartbeat;
    AgentLinkDiagnostics::Sources sources;
    sources.udid = "udid-1";
    sources.heartbeat = &heartbeat;
    // Gives the certificate only when build() passes on both the udid and the stored secret
    // unchanged, so the success entry checked below also proves the arguments.
    sources.unwrap = [](const std::string& udid, const std::string& wrapped) {
        return udid == "udid-1" && wrapped == "d3JhcHBlZA==" ? std::string("-----BEGIN CERTIFICATE-----") : "";
    };
    sources.agentRunning = [] { return false; };
    json_object* report = AgentLinkDiagnostics::build(sources);
    // The report is searched as one text, so the certificate would be found under whatever key it
    // appeared.
    const std::string text = json_object_to_json_string(report);
    EXPECT_EQ(text.find("BEGIN CERTIFICATE"), std::string::npos);
    const std::vector<std::string> keys = keysOf(report);
    // Looks at the end of the report only, where the secret and heartbeat entries differ from the
    // test above. The subtraction needs a report of at least five keys.
    const std::vector<std::string> tail(keys.end() - 5, keys.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Secret was successfully decoded", "Heartbeat successes",
                                              "Heartbeat failures", "Heartbeat threshold", "checkKYVAgentV2IsLoaded"}));
    json_object* member = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(report, "kyvAgentV2ServerPort", &member));
    EXPECT_EQ(json_object_get_int(member), 0);
    ASSERT_TRUE(json_object_object_get_ex(report, "Heartbeat failures", &member));
    EXPECT_EQ(json_object_get_int64(member), 3);
    ASSERT_TRUE(json_object_object_get_ex(report, "Heartbeat threshold", &member));
    EXPECT_EQ(json_object_get_int(member), 4);
    json_object_put(report);
}
