/*
 * Checks how the connection finds its TAP adapter, switches it off and on, and stops the product
 * adapter from registering in DNS. Adapters are set up in a simulated host through kyvsim, the
 * connection's private methods are called through the probe, and the results are read from the
 * netsh journal, the simulated network tables and the console output. Adapters, scripted commands
 * and timings must be in place before the call under test, which does its work before it returns.
 */
#include "VTVPNConnProbe.h"

#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "platform/host/HostState.h"
#include "platform/net/NetState.h"
#include "platform/sim/StandinCommands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace kyv::platform;

namespace {

// The lookup goes by "TAP-Windows" in the description, so this text is what makes an adapter
// count.
const char* const kTap = "TAP-Windows Adapter V9";

struct Adapter {
    const char* name;
    const char* description;
};

struct LookupCase {
    const char* name;
    // Added in this order, with indexes from 10 upwards, so a case can check that order doesn't
    // matter.
    std::vector<Adapter> adapters;
    // Empty when there is no adapter to choose or the choice is ambiguous.
    const char* found;
    std::vector<std::string> logged;
};

// Lets GoogleTest show a failing case by its name.
void PrintTo(const LookupCase& test, std::ostream* out)
{
    *out << test.name;
}

// A single TAP adapter is taken whatever it is called. Among several, only "KYV Adapter" is taken,
// whether it comes first or last; two others without it give an empty name.
const LookupCase kLookups[] = {
    {"OneTapAdapterWhateverItsName",
     {{"Ethernet", "Intel(R) Ethernet Connection"}, {"Local Area Connection 3", kTap}},
     "Local Area Connection 3",
     {"Found tap adapter with name Local Area Connection 3",
      "Adapter with name Ethernet does not have TAP-Windows in the description: Intel(R) Ethernet Connection"}},
    {"TheProductAdapterFirst",
     {{"KYV Adapter", kTap}, {"Local Area Connection 3", kTap}},
     "KYV Adapter",
     {"Found tap adapter with name KYV Adapter", "Found tap adapter with name Local Area Connection 3"}},
    {"TheProductAdapterLast",
     {{"Local Area Connection 3", kTap}, {"KYV Adapter", kTap}},
     "KYV Adapter",
     {"Found tap adapter with name KYV Adapter", "Found tap adapter with name Local Area Connection 3"}},
    {"TwoOtherTapAdapters", {{"Local Area Connection 3", kTap}, {"Local Area Connection 4", kTap}}, "", {"Found 2 tap adapters"}},
    {"NoAdapterAtAll", {}, "", {}},
};

class TapAdapter : public testing::Test {
protected:
    // The assertion leaves only this function, so after a failed add the calling test still runs
    // on. Extra arguments go at the end of the command.
    static void addAdapter(const std::string& name, const std::string& description, int index,
                           const std::vector<std::string>& more = {})
    {
        std::vector<std::string> args{"adapter", "add", name, "--description", description, "--type", "6",
                                      "--status", "up", "--index", std::to_string(index)};
        args.insert(args.end(), more.begin(), more.end());
        int code = -1;
        runKyvsim(args, &code);
        ASSERT_EQ(code, 0);
    }
    // Keeps the journal's order, which is how the tests tell that disable came before enable.
    static std::vector<std::string> netshRuns()
    {
        std::vector<std::string> lines;
        for (const auto& run : StandinCommands::journal("netsh"))
            lines.push_back(run.commandLine);
        return lines;
    }
    // The adapter must exist, because the lookup result is dereferenced unchecked. The value is
    // taken out inside the read, while the transaction is open.
    static NetInterface adapter(const std::string& name)
    {
        NetInterface found;
        HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { found = *NetState::findInterface(tx, name); });
        return found;
    }
    // Moves on by one character after each match, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    static size_t count(const std::string& text, const std::string& part)
    {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++found;
        return found;
    }

    // GoogleTest builds a new fixture for each test, so each test has its own guard for its whole
    // run.
    SimRootGuard m_root;
};

class TapAdapterLookup : public TapAdapter, public testing::WithParamInterface<LookupCase> { };

// The full command lines, quotes included. The enable line also serves as the pattern for the
// hanging command, so the disable before it is unaffected.
const char* const kDisable = "netsh interface set interface name = \"Local Area Connection 3\" admin=disable";
const char* const kEnable = "netsh interface set interface name = \"Local Area Connection 3\" admin=enable";

} // namespace

TEST_P(TapAdapterLookup, FindsTheName)
{
    const LookupCase& test = GetParam();
    int index = 10;
    for (const Adapter& each : test.adapters)
        addAdapter(each.name, each.description, index++);
    VTVPNConn connection;
    ConsoleLogCapture log;
    EXPECT_EQ(VTVPNConnProbe::findTapAdapterName(connection), test.found);
    for (const auto& line : test.logged)
        EXPECT_TRUE(log.contains(line)) << line << "\n"
                                        << log.text();
    // With no adapters the lookup has to stay silent about them.
    if (test.adapters.empty()) {
        EXPECT_EQ(log.text().find("adapter"), std::string::npos) << log.text();
    }
}

// Case names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Adapters, TapAdapterLookup, testing::ValuesIn(kLookups),
                         [](const testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST_F(TapAdapter, AToggleDisablesTheAdapterUntilItIsDownThenEnablesIt)
{
    addAdapter("Local Area Connection 3", kTap, 12);
    VTVPNConn connection;
    ConsoleLogCapture log;
    VTVPNConnProbe::toggleTapAdapter(connection);
    EXPECT_EQ(netshRuns(), (std::vector<std::string>{kDisable, kEnable}));
    // Status 1 is up in the IP Helper, so the adapter ends as it began.
    EXPECT_EQ(adapter("Local Area Connection 3").operStatus, 1u);
    EXPECT_TRUE(log.contains("Done disabling tap adapter"));
    EXPECT_TRUE(log.contains("Done enabling tap adapter"));
    // The stand-in's disable takes effect at once: no wait was needed.
    EXPECT_FALSE(log.contains("Waiting for adapter to become disabled"));
}

TEST_F(TapAdapter, AHangingEnableIsEndedAndLeavesTheAdapterDown)
{
    addAdapter("Local Area Connection 3", kTap, 12);
    // Registered before the toggle, so that it is in place when the enable command starts.
    StandinCommands::Script hang;
    hang.pattern = kEnable;
    hang.hang = true;
    StandinCommands::addScript(hang);
    VTVPNConn connection;
    // The limit ends the hanging enable; the disable is done long before it.
    VTVPNConn::OvpnRepairTimings timings;
    timings.tapCommandLimit = 3s;
    connection.setOvpnRepairTimings(timings);
    ConsoleLogCapture log;
    VTVPNConnProbe::toggleTapAdapter(connection);
    EXPECT_TRUE(log.contains("VPN: enable tap adapter process isn't responding. Trying to kill it with force..."));
    EXPECT_FALSE(log.contains("VPN: disable tap adapter process isn't responding"));
    const std::string list = runKyvsim({"adapter", "list"});
    // The status is looked for only from this adapter's name to the end of its line, so another
    // adapter's status can't satisfy the check.
    const size_t row = list.find("Local Area Connection 3");
    ASSERT_NE(row, std::string::npos) << list;
    // Down is status 2 of the IP Helper.
    EXPECT_NE(list.substr(row, list.find('\n', row) - row).find("status=2"), std::string::npos) << list;
}

TEST_F(TapAdapter, AnAdapterThatNeverGoesDownIsWaitedForAHundredTimesThenEnabled)
{
    // Its state follows a Linux interface, which netsh cannot switch.
    addAdapter("Local Area Connection 3", kTap, 12, {"--linux", "lo"});
    VTVPNConn connection;
    VTVPNConn::OvpnRepairTimings timings;
    // With a hundred polls, 1 ms each keeps the whole wait to roughly a tenth of a second.
    timings.tapDownPoll = 1ms;
    connection.setOvpnRepairTimings(timings);
    ConsoleLogCapture log;
    VTVPNConnProbe::toggleTapAdapter(connection);
    EXPECT_EQ(count(log.text(), "Waiting for adapter to become disabled"), 100u);
    // The enable is sent even though the adapter never went down.
    EXPECT_EQ(netshRuns(), (std::vector<std::string>{kDisable, kEnable}));
}

TEST_F(TapAdapter, NoTapAdapterOrAQuoteInItsNameSkipsTheToggle)
{
    VTVPNConn connection;
    {
        ConsoleLogCapture log;
        VTVPNConnProbe::toggleTapAdapter(connection);
        EXPECT_TRUE(log.contains("No or multiple tap adapters found, skipping toggle"));
    }
    // The only TAP adapter here, but its name holds a quote. The name goes between quotes in the
    // netsh command, so such a name could end the argument early and add others; the toggle is
    // skipped with the same message as for no adapter.
    addAdapter("Tap\" admin=disable & x", kTap, 12);
    {
        // A fresh capture, so the message from the first toggle can't satisfy this check.
        ConsoleLogCapture log;
        VTVPNConnProbe::toggleTapAdapter(connection);
        EXPECT_TRUE(log.contains("No or multiple tap adapters found, skipping toggle"));
    }
    EXPECT_TRUE(netshRuns().empty());
}

TEST_F(TapAdapter, TheProductAdapterStopsRegisteringInDns)
{
    // The description lacks "TAP-Windows", so the adapter can be reached here only by its name.
    addAdapter("KYV Adapter", "KYV Tunnel", 20, {"--register-dns", "1"});
    VTVPNConn connection;
    ConsoleLogCapture log;
    VTVPNConnProbe::fixTapDnsFlags(connection);
    EXPECT_FALSE(adapter("KYV Adapter").registerInDns);
    EXPECT_TRUE(log.contains("fixTapDnsFlags: Running command: powershell.exe -NonInteractive Get-NetAdapter -Name 'KYV Adapter' | "
                             "Set-DNSClient -RegisterThisConnectionsAddress $False"));
    EXPECT_FALSE(log.contains("powershell Exit code is"));
}
