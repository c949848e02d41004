// What the parser makes of openvpn's management output.
#include "OpenVpnFixture.h"

#include "support/ConsoleLogCapture.h"

namespace {

// Keeps code and value of each notification, in queue order, so one comparison checks what was
// queued, how often and in which order. Code 0 carries a VpnState, 1 a status word, 2 byte counts
// and 3 an address. The texts are dropped here, so tests that care about them read the queue
// directly.
std::vector<std::pair<int, int>> codes(const std::vector<VpnNotification>& queued)
{
    std::vector<std::pair<int, int>> out;
    for (const auto& n : queued)
        out.emplace_back(n.code, n.value);
    return out;
}

// Feeds text straight to the parser, with no socket. The connection is never given init, so no
// notification thread empties the queue and takeQueued() sees everything a parse left.
class ManagementParseTest : public OpenVpnTest {
protected:
    void SetUp() override
    {
        probe.setType(VpnType::OpenVpn);
        probe.setDoneParsingLog(false);
    }
    VTVPNConn connection;
    // Holds a reference to the connection, which is therefore declared first and outlives it.
    OpenVpnProbe probe{connection};
};

TEST_F(ManagementParseTest, TheStateReplyWalksTheHistoryInOrder)
{
    ConsoleLogCapture log;
    const std::string marker = probe.parse("SUCCESS: real-time state notification set to ON\r\n"
                                           "1700000000,TCP_CONNECT,,,,,,\r\n"
                                           "1700000001,WAIT,,,,,,\r\n"
                                           "1700000002,AUTH,,,,,,\r\n"
                                           "1700000003,CONNECTING,,,,,,\r\n"
                                           "1700000004,GET_CONFIG,,,,,,\r\n"
                                           "END\r\n");
    EXPECT_EQ(marker, "");
    // Five history lines give four entries: CONNECTING queues nothing, so GET_CONFIG follows AUTH
    // directly as {1, 3}.
    const std::vector<std::pair<int, int>> expected = {{1, 0}, {1, 1}, {1, 2}, {1, 3}};
    EXPECT_EQ(codes(probe.takeQueued()), expected);
    EXPECT_EQ(probe.statusWord(), StatusGettingConfig);
    EXPECT_TRUE(log.contains("SUCCESS: real-time state notification set to ON was found"));
    // The CR stays on the line because only the LF splits lines. The closing END of the reply is
    // not a state and is merely logged.
    EXPECT_TRUE(log.contains("Unknown response from openvpn management socket: END\r"));
    // openvpn 2.6's own states are outside the table and change nothing.
    EXPECT_TRUE(log.contains("Looking for state word CONNECTING"));
}

TEST_F(ManagementParseTest, LinesAndWhatTheyQueue)
{
    struct Case {
        const char* text;
        std::vector<std::pair<int, int>> queued;
        // What parse() returns; empty for lines that give no marker.
        const char* marker;
        // Null when the row makes no claim about the log.
        const char* logged;
    };
    // The rows share one connection, so a state set by one row is still there for the next; mind
    // this when reordering. NOSUCH shows that an address is reported even when the state word is
    // unknown.
    const Case cases[] = {
        {">BYTECOUNT:1024,2048\r\n", {{2, 0}}, ">BYTECOUNT:", nullptr},
        {">FATAL:cannot allocate TUN/TAP dev dynamically\r\n", {{1, 8}}, "", "Opvn had fatal error, will exit"},
        {">STATE:1700000000,NOSUCH,,10.8.0.9,,,,\r\n", {{3, 0}}, "", "Got IP address from state string 10.8.0.9"},
        {">STATE:", {}, "", "Unknown response from openvpn management socket: >STATE:"},
        {">STATE:\r\n", {}, "", "Looking for state word "},
        {">STATE:1700000000,EXITING,SIGTERM,,,,,\r\n", {{1, 8}, {0, 6}}, "", nullptr},
        {">STATE:1700000000,DISCONNECTED,,,,,,\r\n", {{1, 9}}, "", nullptr},
        {">PASSWORD:Verification Failed: 'Auth'\r\n", {}, "", "Auth failed, not retryable."},
        {">PASSWORD:Verification Failed: 'Auth' ['SESSION: token expired']\r\n", {}, "", "Auth failed, retryable"},
        {"SUCCESS: bytecount interval changed\r\n", {}, "", "SUCCESS: bytecount interval changed"},
    };
    for (const Case& c : cases) {
        ConsoleLogCapture log;
        EXPECT_EQ(probe.parse(c.text), c.marker) << c.text;
        // Taking the queue also empties it, so each row is compared with its own notifications
        // only.
        EXPECT_EQ(codes(probe.takeQueued()), c.queued) << c.text;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.text;
        }
    }
}

TEST_F(ManagementParseTest, ByteCountsAreSentAsTheirTexts)
{
    probe.parse(">BYTECOUNT:1024,2048\r\n");
    const auto queued = probe.takeQueued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].text, R"({"in":"1024","out":"2048"})");
}

TEST_F(ManagementParseTest, EndAfterExitingMeansEnded)
{
    probe.parse(">STATE:1,EXITING,SIGTERM,,,,,\r\n>STATE:2,END,,,,,,\r\n");
    EXPECT_EQ(probe.ovpnState(), VpnEnded);
    // EXITING gives the first two entries. END, here a state word inside a STATE line, adds only
    // the state change {0, 5} and no status word.
    const std::vector<std::pair<int, int>> expected = {{1, 8}, {0, 6}, {0, 5}};
    EXPECT_EQ(codes(probe.takeQueued()), expected);
}

TEST_F(ManagementParseTest, PingRestartForcesARestartOnlyAfterFiveSilentMinutes)
{
    const std::string text = ">STATE:1,RECONNECTING,ping-restart,10.8.0.2,,,,\r\n>BYTECOUNT:1,2\r\n";
    probe.setLastCountAgo(299);
    EXPECT_EQ(probe.parse(text), ">BYTECOUNT:");
    const std::vector<std::pair<int, int>> kept = {{1, 7}, {3, 0}, {2, 0}};
    EXPECT_EQ(codes(probe.takeQueued()), kept);

    ConsoleLogCapture log;
    probe.setLastCountAgo(301);
    EXPECT_EQ(probe.parse(text), "Ping-Timeout-Will-Fail");
    // Past the limit parsing stops at the STATE line: its address and the BYTECOUNT line after it
    // queue nothing, and the returned marker tells the caller why.
    const std::vector<std::pair<int, int>> dropped = {{1, 7}};
    EXPECT_EQ(codes(probe.takeQueued()), dropped);
    EXPECT_TRUE(log.contains("no healthy ovpn messages for more than 5 minutes, restart will fail.  Forcing reconnect."));
}

TEST_F(ManagementParseTest, ConnectedRunsThePostConnectStepsAndReportsTheAddress)
{
    ConsoleLogCapture log;
    probe.parse(">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,198.18.0.1,1194,,\r\n");
    EXPECT_EQ(probe.ovpnState(), VpnConnected);
    const auto queued = probe.takeQueued();
    ASSERT_EQ(codes(queued), (std::vector<std::pair<int, int>>{{1, 6}, {0, 2}, {3, 0}}));
    EXPECT_EQ(queued[2].text, "10.8.0.6");
    EXPECT_TRUE(log.contains("VPN: Openvpn is connected, so notifying gui"));
}

TEST_F(ManagementParseTest, WaitingForTheConnectedState)
{
    probe.setConnectTimeoutMs(300);
    probe.setDoneParsingLog(true);

    probe.setStatusWord(StatusDisconnected);
    EXPECT_FALSE(probe.connectedState());

    probe.setStatusWord(StatusConnected);
    // A connected word wins whatever the reconnect count says.
    probe.setReconnectCount(5);
    EXPECT_TRUE(probe.connectedState());

    // The third poll that sees RECONNECTING gives up.
    probe.setStatusWord(StatusReconnecting);
    // The count lives in the connection, so the 5 from above is cleared to let all three polls
    // happen: two log the notice, the third returns false.
    probe.setReconnectCount(0);
    {
        ConsoleLogCapture log;
        EXPECT_FALSE(probe.connectedState());
        const std::string& text = log.text();
        size_t notices = 0;
        for (size_t at = 0; (at = text.find("noticed reconnect from ovpn but it may be fine", at)) != std::string::npos; ++at)
            ++notices;
        EXPECT_EQ(notices, 2u);
    }

    // This word neither succeeds nor fails early, so the call runs into the 300 ms limit set
    // above.
    probe.setStatusWord(StatusAssigning);
    ConsoleLogCapture log;
    EXPECT_FALSE(probe.connectedState());
    EXPECT_TRUE(log.contains("VPN: Didn't connect within 300 ms so stopping and trying again"));
    EXPECT_TRUE(log.contains("stuck in assign_ip state, enabling dhcpmediasense"));
    EXPECT_TRUE(log.contains("GetOVPNConnState: Running command: netsh interface ipv4 set global dhcpmediasense=enabled"));
}

// Relies on SetUp() leaving the parsed-log flag false. The wait still times out and fails; only
// the progress line is held back.
TEST_F(ManagementParseTest, NothingIsLoggedWhileTheLogIsNotParsedYet)
{
    probe.setConnectTimeoutMs(200);
    probe.setStatusWord(StatusWaiting);
    ConsoleLogCapture log;
    EXPECT_FALSE(probe.connectedState());
    EXPECT_FALSE(log.contains("VPN: Current connection state is"));
}

} // namespace
