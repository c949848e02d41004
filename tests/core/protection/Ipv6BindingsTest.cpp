/*
 * Checks that IPv6 is unbound from connected adapters, that their names are kept in the settings
 * database, and that only those adapters are bound again, even after a restart or repeated
 * failures. The results are read without asking Ipv6Bindings: the binding from the simulated host
 * state, the names through sqlite3, and the commands from the journal. A second bindings() call
 * over the same database plays the part of a later start, which calls restore() before anything
 * else.
 */
#include "support/ConsoleLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "core/protection/Ipv6Bindings.h"
#include "core/server/KYVDatabase.h"
#include "platform/host/HostState.h"
#include "platform/host/WinPath.h"
#include "platform/net/NetState.h"
#include "platform/sim/StandinCommands.h"
#include "support/ShellOutput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

using namespace kyv::platform;

// An unknown name records a failure and reads as unbound, so a mistyped adapter cannot slip
// through an EXPECT_FALSE.
bool ipv6Bound(const std::string& name)
{
    bool bound = false;
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) {
        auto interface = NetState::findInterface(tx, name);
        EXPECT_TRUE(interface) << name;
        bound = interface && interface->ipv6Enabled;
    });
    return bound;
}

// The stored names as sqlite3 reads them from the settings file.
std::string stored()
{
    const std::string file = WinPath::toHost(KYVDatabase::kSettingsFile).string();
    const std::string command =
        "sqlite3 '" + file + "' \"SELECT VALUE FROM SETTING WHERE NAME='adaptersWeDisabledIPV6On'\"";
    std::string out = shellOutput(command);
    // sqlite3 ends the row with a newline, which is cut off here. A missing row and an empty value
    // both give an empty string.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Failed runs are in the journal too, so this counts attempts, not successes.
size_t runsOf(const std::string& cmdlet)
{
    size_t count = 0;
    for (const auto& run : StandinCommands::journal("powershell"))
        count += run.commandLine.find(cmdlet) != std::string::npos;
    return count;
}

class Ipv6BindingsTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"Ethernet", "Wi-Fi"})
            addAdapter(name, name[0] == 'E' ? "6" : "71", "up");
        settings = std::make_unique<KYVDatabase>(Settings);
        ASSERT_TRUE(settings->isOpen());
    }

    static void addAdapter(const std::string& name, const std::string& type, const std::string& status)
    {
        int code = -1;
        runKyvsim({"adapter", "add", name, "--type", type, "--status", status, "--address",
                   name[0] == 'E' ? "192.168.1.10/24" : "10.20.0.5/16"},
                  &code);
        ASSERT_EQ(code, 0) << name;
    }

    // 100 ms between attempts, counted and not slept.
    Ipv6Bindings bindings()
    {
        // The adapters are supplied by a function rather than a fixed list, so a status changed by
        // kyvsim can be seen by the same object later.
        return Ipv6Bindings(
            *settings, [] { return KYVAdapters::getConnectedAdapters(false); },
            [this](std::chrono::milliseconds length) {
                EXPECT_EQ(length, std::chrono::milliseconds(100));
                ++sleeps;
            });
    }

    SimRootGuard m_root;
    // Opened in SetUp, when the root is in place, and destroyed before the root because it is
    // declared after it.
    std::unique_ptr<KYVDatabase> settings;
    int sleeps = 0;
};

TEST_F(Ipv6BindingsTest, UnbindsOncePerAdapterAndBindsAgainOnlyWhatItUnbound)
{
    Ipv6Bindings ipv6 = bindings();
    ipv6.restore();
    ipv6.disable();
    EXPECT_FALSE(ipv6Bound("Ethernet"));
    EXPECT_FALSE(ipv6Bound("Wi-Fi"));
    EXPECT_EQ(stored(), "Ethernet:Wi-Fi");

    // A repeated request leaves the adapters it unbound alone, so a failing
    // repeat cannot make it forget them.
    StandinCommands::Script refused;
    // From here on each unbinding would fail. The count staying at 2 shows that the repeated
    // disable() ran no command for adapters already unbound.
    refused.pattern = "powershell.exe Disable-NetAdapterBinding*";
    refused.exitCode = 1;
    StandinCommands::addScript(refused);
    ipv6.disable();
    EXPECT_EQ(runsOf("Disable-NetAdapterBinding"), 2u);
    EXPECT_EQ(stored(), "Ethernet:Wi-Fi");

    // Someone else's unbinding is not undone.
    addAdapter("Spare", "6", "up");
    // IPv6 is off on Spare before disable() sees it, so its name is not stored and reenable() must
    // leave it off.
    runKyvsim({"adapter", "set", "Spare", "--ipv6", "0"});
    ipv6.disable();
    {
        ConsoleLogCapture log;
        ipv6.reenable();
        EXPECT_TRUE(log.contains("found 3 adapters\n"));
        EXPECT_TRUE(log.contains("IPV6 already enabled on adapter Spare"));
        EXPECT_TRUE(log.contains("Adapter: Spare to remove not in list of those we disabled ipv6 on, ignoring"));
    }
    EXPECT_TRUE(ipv6Bound("Ethernet"));
    EXPECT_TRUE(ipv6Bound("Wi-Fi"));
    EXPECT_FALSE(ipv6Bound("Spare"));
    EXPECT_EQ(stored(), "");
    // Every binding succeeded at the first attempt, so there was nothing to wait for.
    EXPECT_EQ(sleeps, 0);
}

TEST_F(Ipv6BindingsTest, ALaterStartGivesIPv6BackToTheConnectedAdaptersItHadUnbound)
{
    bindings().disable();
    ASSERT_EQ(stored(), "Ethernet:Wi-Fi");
    // Both names are stored, but only Wi-Fi is still connected at the next start. restore() takes
    // up that one alone.
    runKyvsim({"adapter", "set", "Ethernet", "--status", "down"});

    Ipv6Bindings next = bindings();
    {
        ConsoleLogCapture log;
        next.restore();
        EXPECT_TRUE(log.contains("we disabled ipv6 previously on Ethernet:Wi-Fi"));
        EXPECT_TRUE(log.contains("we already disabled on Wi-Fi restoring program state"));
        EXPECT_FALSE(log.contains("we already disabled on Ethernet"));
    }
    next.exitPass();
    EXPECT_TRUE(ipv6Bound("Wi-Fi"));
    EXPECT_FALSE(ipv6Bound("Ethernet"));
    // The name of the disconnected adapter stays stored, so a later start can still give IPv6 back
    // to it.
    EXPECT_EQ(stored(), "Ethernet");
}

TEST_F(Ipv6BindingsTest, ABindingThatKeepsFailingIsTriedAHundredTimesAndStaysStored)
{
    Ipv6Bindings ipv6 = bindings();
    // With Ethernet down, Wi-Fi is the only adapter handled, and the counts below belong to it
    // alone.
    runKyvsim({"adapter", "set", "Ethernet", "--status", "down"});
    ipv6.disable();
    StandinCommands::clearJournal();
    StandinCommands::Script refused;
    refused.pattern = "powershell.exe Enable-NetAdapterBinding*";
    refused.exitCode = 1;
    StandinCommands::addScript(refused);
    {
        ConsoleLogCapture log;
        ipv6.reenable();
        EXPECT_TRUE(log.contains("failed to re-enable ipv6 on interfaceWi-Fi"));
    }
    EXPECT_EQ(runsOf("Enable-NetAdapterBinding"), 100u);
    // One pause per attempt, the hundredth included.
    EXPECT_EQ(sleeps, 100);
    EXPECT_EQ(stored(), "Wi-Fi");
    EXPECT_FALSE(ipv6Bound("Wi-Fi"));

    // The name survived the failed attempts, so once the command works again exitPass() binds the
    // adapter and clears the stored text.
    StandinCommands::clearScripts();
    ipv6.exitPass();
    EXPECT_TRUE(ipv6Bound("Wi-Fi"));
    EXPECT_EQ(stored(), "");
}

TEST(Ipv6StoredNamesTest, JoinsWithColonsAndEscapesOnlyWhatWouldBeMisread)
{
    struct Case {
        std::set<std::string> names;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{"Ethernet", "Wi-Fi 2"}, "Ethernet:Wi-Fi 2"},
        {{"LAN:1", "a\\b"}, "LAN\\:1:a\\b"},
        {{"ends\\", "x\\:y"}, "ends\\\\:x\\\\\\:y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ipv6Bindings::joinNames(c.names), c.text);
        EXPECT_EQ(Ipv6Bindings::splitNames(c.text), c.names) << c.text;
    }
    // Empty pieces between, before and after the separators are dropped, not read as adapters
    // without a name.
    EXPECT_EQ(Ipv6Bindings::splitNames("::A::B:"), (std::set<std::string>{"A", "B"}));
}

} // namespace
