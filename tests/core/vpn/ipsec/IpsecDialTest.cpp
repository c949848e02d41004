/*
 * Dials an IKEv2 connection on the simulated host and checks what the VPN object does as it
 * connects, stalls, fails, drops or cannot hang up. A test scripts the host through kyvsim, calls
 * one private step through Access, then compares the object's state with the command journal,
 * phone book, adapter list and log. The timing limits are one shared object, so the fixture
 * shortens them before a test and puts them back afterwards. With an owner, notifications are
 * delivered through its callback; without one, init is not called and the tests look at the queue
 * itself.
 */
#include "core/vpn/NoBridgeOwner.h"
#include "IpsecFixture.h"

#include "platform/sim/StandinCommands.h"
#include "support/ConsoleLogCapture.h"
#include "support/ShellOutput.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using kyv::platform::Ras;
using kyv::platform::StandinCommands;

namespace {

using Owner = NoBridgeOwner;

// Waits until the condition holds; false when it did not (a hang guard only).
bool eventually(const std::function<bool()>& condition)
{
    // The steady clock keeps the deadline true when the wall clock is changed. The condition is
    // tried before the deadline is looked at, so one that already holds returns without a sleep.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string readText(const std::filesystem::path& file)
{
    // Binary mode keeps the text as openssl wrote it. A file that cannot be opened gives an empty
    // string, not an error.
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// A host with the IKEv2 device and connection certificates made by openssl;
// the back end's limits cut down so that nothing waits in real seconds.
class IpsecDialTest : public IpsecTest {
protected:
    // At the 5 ms dial poll this is about 62 days (1,073,741,824 polls), so a test would meet its
    // own 30-second guard long before it.
    static constexpr int kNoStallLimit = 1 << 30;

    void SetUp() override
    {
        IpsecTest::SetUp();
        addDevices();
        // Copied before the first change, because current() gives a reference and the lines below
        // write straight into the shared limits.
        m_saved = IpsecLimits::current();
        IpsecLimits& limits = IpsecLimits::current();
        limits.dialPoll = std::chrono::milliseconds(5);
        // Only a test of the stall limit meets it: elsewhere a slow machine
        // must not turn a late notification into a stall.
        limits.stallPolls = kNoStallLimit;
        limits.statsTick = std::chrono::milliseconds(2);
        limits.statePass = std::chrono::milliseconds(5);
        limits.disconnectionWait = std::chrono::milliseconds(50);
        limits.statusPoll = std::chrono::milliseconds(5);
        // Left long, unlike the other waits, so that an ordinary hang-up on a slow machine is not
        // taken for one that hangs. The test of a hanging one shortens it itself.
        limits.hangUpWait = std::chrono::milliseconds(10000);
        // The opening quote is closed by each use below, as in '<root>/pki/' followed by ca.key
        // and its quote. This keeps a root with spaces in it one shell argument.
        const std::string dir = "'" + (m_root.root() / "pki").string() + "/";
        std::filesystem::create_directories(m_root.root() / "pki");
        int status = -1;
        // Makes a self-signed CA, then a machine key with its request, then the machine
        // certificate signed by that CA. The steps are joined by &&, so the one status covers all
        // three. -nodes leaves the keys without a passphrase, which would otherwise be asked for.
        shellOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Test Gateway CA' -keyout " + dir +
                        "ca.key' -out " + dir + "ca.pem' 2>&1 && openssl req -newkey rsa:2048 -nodes -subj '/CN=machine-1' -keyout " +
                        dir + "machine.key' -out " + dir + "machine.csr' 2>&1 && openssl x509 -req -days 2 -in " + dir +
                        "machine.csr' -CA " + dir + "ca.pem' -CAkey " + dir + "ca.key' -CAcreateserial -out " + dir +
                        "machine.pem' 2>&1",
                    &status);
        // A fatal failure in SetUp skips the test body, but TearDown still runs and restores the
        // limits.
        ASSERT_EQ(status, 0);
    }
    // Puts back the whole struct, so a test may change a limit that SetUp does not touch.
    void TearDown() override { IpsecLimits::current() = m_saved; }

    // Gives the connection its certificates and selects IPsec. The poll interval is set before
    // init, so that notifications are already being polled quickly when the owner starts to
    // listen. A failed assertion here returns from this helper but does not stop the calling test.
    void prepare(VTVPNConn& connection, Owner* owner = nullptr)
    {
        const auto pki = m_root.root() / "pki";
        connection.setConnectionCerts(readText(pki / "ca.pem"), readText(pki / "machine.pem"), readText(pki / "machine.key"));
        Access::useIpsec(connection);
        if (owner) {
            connection.setNotificationPollInterval(std::chrono::milliseconds(1));
            ASSERT_EQ(connection.init(owner, owner->callback()), 0);
        }
    }

    // The powershell journal also holds the run that sets the entry's IPsec parameters, so the
    // route commands are picked out by cmdlet name. Journal order is kept, which lets a test
    // compare the whole list.
    static std::vector<std::string> routeRuns()
    {
        std::vector<std::string> lines;
        for (const auto& run : StandinCommands::journal("powershell"))
            if (run.commandLine.find("New-NetRoute") != std::string::npos)
                lines.push_back(run.commandLine);
        return lines;
    }

    IpsecLimits m_saved;
};

// Follows one connection from the dial to a drop by the host. The order matters: the routes and
// adapter can be looked at only while the connection is up, and the drop has to come last.
TEST_F(IpsecDialTest, AConnectedDialAddsTheSplitRoutesReportsCountsAndNoticesADrop)
{
    // Each step begins with a state number and an error code: 5 is Authenticate, 8192 is
    // Connected, and 0 means no error. The last argument is the address the tunnel adapter gets,
    // looked for further down.
    ASSERT_EQ(kyvsim({"ras", "script", "3 0 5, 5 0 5, 14 0 5, 8192 0 5", "100.64.0.2"}), 0);
    ASSERT_EQ(kyvsim({"ras", "stats", "1234", "5678"}), 0);
    // Declared before the connection, so it is destroyed after it and the callback does not
    // outlive its target.
    Owner owner;
    VTVPNConn connection;
    prepare(connection, &owner);

    ASSERT_TRUE(Access::tryIPSecServer(connection, "gw1.example.net"));
    EXPECT_EQ(connection.getVpnState(), VpnConnected);
    // The handler of the Connected notification adds the routes and then
    // sets the category, on the dial's thread.
    const auto category = [this] {
        // Finds the connection's name in the listing, then takes the seven characters after the
        // next "category=", just the length of "private". A network not listed yet gives an empty
        // string, so the wait goes on.
        const std::string networks = kyvsimOut({"networks", "list"});
        const size_t at = networks.find("\"KYV Connection\"");
        return at == std::string::npos ? std::string() : networks.substr(networks.find("category=", at) + 9, 7);
    };
    // The dial can return before the handler has finished, hence the wait. As the category is set
    // after the routes, seeing it means the journal below is complete and can be read without
    // another wait.
    ASSERT_TRUE(eventually([&] { return category() == "private"; })) << kyvsimOut({"networks", "list"});
    std::vector<std::string> expected;
    // Four /2 prefixes cover the whole IPv4 range, 64 first-octet values each: 0-63, 64-127,
    // 128-191 and 192-255. Being longer than the default route's /0, they are preferred to it even
    // with a metric of 250.
    for (const char* prefix : {"0.0.0.0/2", "64.0.0.0/2", "128.0.0.0/2", "192.0.0.0/2"})
        expected.push_back(std::string("powershell.exe -NonInteractive New-NetRoute -DestinationPrefix '") + prefix +
                           "' -AddressFamily IPv4 -InterfaceAlias 'KYV Connection' -RouteMetric 250 -PolicyStore ActiveStore");
    EXPECT_EQ(routeRuns(), expected);
    for (const auto& run : StandinCommands::journal("powershell"))
        EXPECT_EQ(run.exitCode, 0u) << run.commandLine << run.stderrText;
    const std::string adapters = kyvsimOut({"adapter", "list"});
    // The adapter's name and its description are the same text, so the pair is searched for as a
    // whole; the later searches start from this place.
    const size_t at = adapters.find("\"KYV Connection\" \"KYV Connection\"");
    ASSERT_NE(at, std::string::npos) << adapters;
    EXPECT_NE(adapters.find("type=23", at), std::string::npos);
    EXPECT_NE(adapters.find("address 100.64.0.2/32", at), std::string::npos) << adapters;
    // Cuts out the interface index, which stands before the name on its line. The length leaves
    // out the space between them: with the line break at 40 and the name's quote at 43, one
    // character is taken from 41. On the first line rfind gives npos, and the unsigned arithmetic
    // still comes out as start 0 and length at - 1.
    const std::string index = adapters.substr(adapters.rfind('\n', at) + 1, at - adapters.rfind('\n', at) - 2);
    const std::string routes = kyvsimOut({"route", "list"});
    for (const char* destination : {"0.0.0.0", "64.0.0.0", "128.0.0.0", "192.0.0.0"})
        EXPECT_NE(routes.find(std::string(destination) + " 192.0.0.0 0.0.0.0 if=" + index + " type=3 proto=3 metric=250"),
                  std::string::npos)
            << destination << "\n"
            << routes;

    // The counts set by the script at the top come back as text in a notification with code 2. A
    // negative result from waitFor fails the check.
    EXPECT_LE(0, owner.waitFor([](const VpnNotification& n) {
        return n.code == 2 && n.value == 0 && n.text == "{\"in\":\"1234\",\"out\":\"5678\"}";
    }));

    const std::string handle = std::to_string(Access::rasHandle(connection));
    // The host ends the connection here, without a call on the VPN object, so the object has to
    // notice the loss by itself.
    ASSERT_EQ(kyvsim({"ras", "drop", handle}), 0);
    EXPECT_LE(0, owner.waitFor([](const VpnNotification& n) { return n.code == 0 && n.value == VpnDisconnected && n.text == "1"; }));
    EXPECT_EQ(connection.getVpnState(), VpnDisconnected);
    // Nothing waits here, so the clean-up has to be complete by the time the owner hears of the
    // disconnect.
    EXPECT_EQ(kyvsimOut({"adapter", "list"}).find("KYV Connection"), std::string::npos);
    EXPECT_TRUE(sectionOf(readPhoneBook(), "KYV Connection").empty());
    // Called while the owner is still in scope, since notifications go to it until the connection
    // is shut down.
    connection.cleanup();
}

// Both endings leave the same clean state and the same hint to go on with openvpn, but they count
// differently: the authentication error adds one to the failure count, the stall adds none.
TEST_F(IpsecDialTest, AStallOrAnErrorAtAuthenticateEndsTheAttempt)
{
    struct Case {
        const char* script;
        int stallPolls;
        const char* logged;
        int failures;
    };
    // The "10 seconds" in the stall message is fixed text. Here the limit is 20 polls of 5 ms, so
    // about 100 ms without a new state ends the attempt.
    const Case cases[] = {
        // After the last notification nothing comes, however slow the machine.
        {"3 0 1, 5 0 1, stall", 20, "IPSEC state didn't change for 10 seconds, bailing out", 0},
        {"3 0 1, 5 13801 1", kNoStallLimit,
         "Ras state is now Authenticate: IKE authentication credentials are unacceptable. 13801", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        IpsecLimits::current().stallPolls = c.stallPolls;
        ASSERT_EQ(kyvsim({"ras", "script", c.script, "100.64.0.2"}), 0);
        // A new connection for each case, so the failure count of one does not carry over into the
        // next.
        VTVPNConn connection;
        prepare(connection);
        ConsoleLogCapture log;
        EXPECT_FALSE(Access::tryIPSecServer(connection, "gw1.example.net"));
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_TRUE(log.contains("Failed to connect to ipsec once, trying openvpn next"));
        EXPECT_EQ(Access::failureCount(connection), c.failures);
        // The attempt's clean-up hung up and removed the entry.
        EXPECT_TRUE(Ras::connections().empty());
        EXPECT_TRUE(sectionOf(readPhoneBook(), "KYV Connection").empty());
        EXPECT_EQ(connection.getVpnState(), VpnDisconnected);
        // The script does not reach Connected in either case, and the routes belong to the handler
        // of that notification.
        EXPECT_TRUE(routeRuns().empty());
    }
}

TEST_F(IpsecDialTest, AnAttemptWithoutAnEntryEndsDisconnected)
{
    // Without the RAS library the entry cannot be created, so the attempt fails before it dials.
    ASSERT_EQ(kyvsim({"dll", "remove", "rasapi32.dll"}), 0);
    VTVPNConn connection;
    prepare(connection);
    EXPECT_FALSE(Access::tryIPSecServer(connection, "gw1.example.net"));
    EXPECT_EQ(connection.getVpnState(), VpnDisconnected);
    // An empty certutil journal shows that the attempt ended before a certificate was handed to
    // that tool.
    EXPECT_TRUE(StandinCommands::journal("certutil").empty());
}

TEST_F(IpsecDialTest, AHangUpThatNeverReturnsDuringStartUpDisablesIpsec)
{
    // The simulated hang-up does not return, so this wait runs out in full; the fixture's value
    // would cost ten seconds.
    IpsecLimits::current().hangUpWait = std::chrono::milliseconds(100);
    VTVPNConn connection;
    prepare(connection);
    kyvsimOut({"ras", "connections", "add", "KYV Connection", "100.64.0.2"});
    ASSERT_EQ(kyvsim({"ras", "hangup", "never"}), 0);
    // Set to Connected first, so that finding it unchanged afterwards means something.
    Access::setIpsecState(connection, VpnConnected);
    Access::disconnectFromIPSec(connection, true);
    EXPECT_TRUE(Access::ipsecDisabled(connection));
    // The hang-up is left to itself: nothing else changed.
    EXPECT_EQ(Access::ipsecState(connection), VpnConnected);
    // Nothing was dialled in this test, so the handle comes from finding the open connection on
    // the host. It is kept, because the hang-up has not finished.
    EXPECT_NE(Access::rasHandle(connection), 0u);
    // No disconnect is reported, although notify was true.
    EXPECT_TRUE(Access::queued(connection).empty());
}

TEST_F(IpsecDialTest, AHangUpThatLeavesTheConnectionUpEndsInDisablingTheInterface)
{
    // SetUp does not set this limit, but the saved copy holds the whole struct, so it is restored
    // with the others.
    IpsecLimits::current().hangUpGiveUp = std::chrono::milliseconds(1);
    IpsecLimits::current().statusPoll = std::chrono::milliseconds(1);
    VTVPNConn connection;
    prepare(connection);
    kyvsimOut({"ras", "connections", "add", "KYV Connection", "100.64.0.2"});
    // With "keep" the hang-up call returns but the connection stays up, which is what leads to the
    // fallback of disabling the interface.
    ASSERT_EQ(kyvsim({"ras", "hangup", "keep"}), 0);
    Access::setIpsecState(connection, VpnConnected);
    ConsoleLogCapture log;
    Access::disconnectFromIPSec(connection, false);
    const auto runs = StandinCommands::journal("netsh");
    ASSERT_FALSE(runs.empty());
    // The last netsh run is the one that counts; earlier ones are allowed.
    EXPECT_EQ(runs.back().commandLine, "netsh interface set interface name = \"KYV Connection\" admin=disable");
    // The 30 seconds are fixed text too: the limit in force here is 1 ms.
    EXPECT_TRUE(log.contains("RasHangUp took more than 30 seconds, so disabling KYV Connection and switching to openvpn, "
                             "netsh output: "));
    EXPECT_TRUE(log.contains("Ras is now disconnected, but not notifying because notify is false"));
    // The handle is cleared and the state moves to Disconnected even though the host kept the
    // connection, since the interface has been disabled. With notify false, this change queues
    // nothing.
    EXPECT_EQ(Access::rasHandle(connection), 0u);
    EXPECT_EQ(Access::ipsecState(connection), VpnDisconnected);
    EXPECT_TRUE(Access::queued(connection).empty());
}

// Three situations in turn on one connection object. The one that sets the reboot need comes last,
// because the earlier checks need the flag still clear.
TEST_F(IpsecDialTest, AnAdapterLeftUpIsHungUpOrMarksTheRebootNeed)
{
    VTVPNConn connection;
    prepare(connection);
    // Down, or absent: nothing to do.
    connection.checkIPSecAdapter(false);
    EXPECT_FALSE(connection.needsReboot());

    // Up with its connection: the connection is removed and nothing is left up.
    kyvsimOut({"ras", "connections", "add", "KYV Connection", "100.64.0.2"});
    // Hanging up takes the adapter away together with its connection, so there is no reason left
    // for a restart.
    connection.checkIPSecAdapter(false);
    EXPECT_TRUE(Ras::connections().empty());
    EXPECT_FALSE(connection.needsReboot());

    // Up without any connection: only a restart clears it.
    ASSERT_EQ(kyvsim({"adapter", "add", "KYV Connection", "--description", "KYV Connection", "--type", "23"}), 0);
    ConsoleLogCapture log;
    connection.checkIPSecAdapter(false);
    EXPECT_TRUE(connection.needsReboot());
    EXPECT_TRUE(log.contains("KYV Connection is enabled disabling/disconnecting and removing extra route"));
    EXPECT_TRUE(log.contains("RAS adapter is enabled, but we cannot find it"));
}

// The numbers are the ones used in the dial scripts, such as 5 and 8192. A number without a name
// is kept in the text, so a log line still tells which state came.
TEST(IpsecStateNames, NamesTheStatesAndTheUnknown)
{
    EXPECT_EQ(VTVPNConnIpsecAccess::stateName(5), "Authenticate");
    EXPECT_EQ(VTVPNConnIpsecAccess::stateName(8192), "Connected");
    EXPECT_EQ(VTVPNConnIpsecAccess::stateName(8193), "Disconnected");
    EXPECT_EQ(VTVPNConnIpsecAccess::stateName(4100), "InvokeEapUI");
    EXPECT_EQ(VTVPNConnIpsecAccess::stateName(30), "Unknown state: 30");
}
