/*
 * route and netsh command lines are run through VTProcess against the simulated machine, and their
 * exit codes and exact output are compared. SetUp() seeds an Ethernet adapter and a tunnel, and
 * their indexes are put into the commands and the expected texts. The effect is read back with
 * kyvsim, separately from the commands, so both tools can be shown to change the same table.
 * Command forms that are not supported must fail and change nothing.
 */
#include "NetFixture.h"

#include "corelib/VTProcess.h"

using namespace kyv::platform;

namespace {

// One finished command: its exit code and its two output streams, kept apart because refusals are
// checked on the error stream and results on the other.
struct CommandRun {
    int64_t code;
    std::string out;
    std::string err;
};

CommandRun run(const std::string& command)
{
    CommandRun result;
    result.code = VTProcess::runProcess(command, &result.out, &result.err, u"", -1, -1);
    return result;
}

} // namespace

class NetCommands : public NetTest {
protected:
    void SetUp() override
    {
        m_ethernet = std::to_string(add(adapter("Ethernet", "NIC", 6, {{"192.168.1.20", 24}})));
        m_tunnel = std::to_string(add(adapter("KYV Connection", "KYV Connection", 23, {{"10.255.0.9", 32}})));
    }

    std::string table()
    {
        std::string out;
        EXPECT_EQ(kyvsim({"route", "list"}, &out), 0);
        return out;
    }

    std::string m_ethernet;
    std::string m_tunnel;
};

TEST_F(NetCommands, RouteAndNetshWorkOnTheOneRouteTable)
{
    EXPECT_EQ(run("c:\\Windows\\system32\\route.exe ADD 10.1.0.0 MASK 255.255.0.0 192.168.1.1 IF " + m_ethernet).out,
              " OK!\r\n");
    EXPECT_EQ(run("c:\\Windows\\system32\\route.exe ADD 10.2.0.0 MASK 255.255.0.0 192.168.1.1").code, 0);
    EXPECT_EQ(run("netsh interface ipv4 add route 10.3.0.0/16 interface=\"KYV Connection\" store=active").out,
              "Ok.\r\n\r\n");
    EXPECT_EQ(table(), "10.1.0.0 255.255.0.0 192.168.1.1 if=" + m_ethernet + " type=4 proto=3 metric=1\n"
                                                                             "10.2.0.0 255.255.0.0 192.168.1.1 if=" +
                  m_ethernet + " type=4 proto=3 metric=1\n"
                               "10.3.0.0 255.255.0.0 0.0.0.0 if=" +
                  m_tunnel + " type=3 proto=3 metric=0\n");
    // The same destination, mask, gateway and interface a second time is refused with exit code 1,
    // and the text goes to standard output.
    CommandRun again = run("c:\\Windows\\system32\\route.exe ADD 10.1.0.0 MASK 255.255.0.0 192.168.1.1 IF " + m_ethernet);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "The route addition failed: The object already exists.\r\n\r\n");

    CommandRun printed = run("route print");
    EXPECT_NE(printed.out.find("         10.1.0.0      255.255.0.0      192.168.1.1     192.168.1.20      1\r\n"),
              std::string::npos);
    EXPECT_NE(printed.out.find("         10.3.0.0      255.255.0.0          On-link       10.255.0.9      0\r\n"),
              std::string::npos);

    EXPECT_EQ(run("c:\\Windows\\system32\\route.exe DELETE 10.1.0.0 MASK 255.255.0.0 192.168.1.1").code, 0);
    EXPECT_EQ(run("c:\\Windows\\system32\\route.exe delete 10.3.0.0 MASK 255.255.0.0 0.0.0.0").code, 0);
    EXPECT_EQ(run("netsh interface ipv4 delete route 10.2.0.0/16 interface=Ethernet nexthop=192.168.1.1").code, 0);
    EXPECT_EQ(table(), "");
    CommandRun missing = run("c:\\Windows\\system32\\route.exe DELETE 10.1.0.0 MASK 255.255.0.0 192.168.1.1");
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "The route deletion failed: Element not found.\r\n\r\n");
}

// The undo of a recorded OpenVPN route repeats its options: the interface
// selects the route, the metric nothing.
TEST_F(NetCommands, RouteDeleteTakesTheMetricAndInterfaceOfTheAddition)
{
    EXPECT_EQ(run("c:\\Windows\\system32\\route.exe ADD 10.4.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 5 IF " + m_ethernet).code, 0);
    // The tunnel's index does not match the recorded route, so nothing is deleted. The route must
    // survive this attempt, or the matching delete that follows would fail.
    CommandRun elsewhere = run("c:\\Windows\\system32\\route.exe DELETE 10.4.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 5 IF " + m_tunnel);
    EXPECT_EQ(elsewhere.code, 1);
    EXPECT_EQ(elsewhere.out, "The route deletion failed: Element not found.\r\n\r\n");
    EXPECT_EQ(run("c:\\Windows\\system32\\route.exe DELETE 10.4.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 5 IF " + m_ethernet).code, 0);
    EXPECT_EQ(table(), "");
    EXPECT_NE(run("c:\\Windows\\system32\\route.exe DELETE 10.4.0.0 MASK 255.255.0.0 192.168.1.1 IF").code, 0);
}

TEST_F(NetCommands, NetshChangesInterfaces)
{
    EXPECT_EQ(run("netsh interface set interface name = \"Ethernet\" admin=disable").code, 0);
    std::string out;
    ASSERT_EQ(kyvsim({"adapter", "list"}, &out), 0);
    EXPECT_NE(out.find("\"Ethernet\" \"NIC\""), std::string::npos);
    // The tunnel has type 23, so "type=6" pins this to Ethernet. Disabling shows as status 2, and
    // enabling brings back 1.
    EXPECT_NE(out.find("type=6 status=2"), std::string::npos);
    EXPECT_EQ(run("netsh interface set interface name = \"Ethernet\" admin=enable").code, 0);
    EXPECT_EQ(run("netsh interface ipv4 add dnsserver \"Ethernet\" address=\"8.8.8.8\" index=0").code, 0);
    EXPECT_EQ(run("netsh interface ipv4 add dnsserver \"Ethernet\" address=\"1.1.1.1\" index=1").code, 0);
    EXPECT_EQ(run("netsh interface ipv4 set global dhcpmediasense=enabled").out, "Ok.\r\n\r\n");
    ASSERT_EQ(kyvsim({"adapter", "list"}, &out), 0);
    EXPECT_NE(out.find("type=6 status=1"), std::string::npos);
    EXPECT_NE(out.find("    dns 1.1.1.1\n    dns 8.8.8.8\n"), std::string::npos);
}

TEST_F(NetCommands, FormsOutsideTheCatalogueFailLoudly)
{
    for (const char* command : {"route CHANGE 10.1.0.0 MASK 255.255.0.0 192.168.1.1", "route -p ADD 10.1.0.0 MASK 255.255.0.0 192.168.1.1",
                                "route ADD 10.1.0.0 255.255.0.0 192.168.1.1", "route print -6",
                                "netsh interface ipv4 show route", "netsh advfirewall reset",
                                "netsh interface ipv4 add route 10.1.0.0/16 interface=Ethernet bogus=1",
                                "netsh interface set interface name = \"Ethernet\" admin=sideways"}) {
        // The list mixes unknown verbs, a missing MASK, a surplus option and a bad value. All must
        // end with exit code 1 and the same error text, so an unsupported form cannot pass for a
        // success.
        CommandRun result = run(command);
        EXPECT_EQ(result.code, 1) << command;
        EXPECT_EQ(result.err, "stand-in: unrecognised command\n") << command;
    }
    // Some of the refused commands name a complete route, so the empty table shows that none was
    // applied in part before the refusal.
    EXPECT_EQ(table(), "");
}
