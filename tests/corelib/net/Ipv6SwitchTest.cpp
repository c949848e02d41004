/*
 * IPv6 is switched off and on for a single adapter through its IAdapterInfo record, and the
 * outcome is checked in the record's flags, in the adapter list printed by kyvsim, in the log and
 * in the journal of PowerShell runs. The simulated Windows version picks the route: a PowerShell
 * cmdlet normally, the network configuration interface with its write lock on old servers. Tests
 * of the second route therefore set the version before they switch. A record keeps its own flags,
 * so a fresh one is fetched to see what the system itself reports.
 */
#include "NetFixture.h"

#include "corelib/AdapterInfo.h"
#include "corelib/KYVAdapters.h"
#include "platform/net/IpHelper.h"
#include "platform/sim/StandinCommands.h"
#include "platform/system/Com.h"
#include "support/ConsoleLogCapture.h"
#include "support/HelperProcess.h"

#include <cstdio>
#include <thread>

using namespace kyv::platform;

namespace {

// "kyvsim netcfg hold HOLDER" as a second process: it holds the machine's
// network-configuration write lock until its standard input closes.
class LockHolder {
public:
    explicit LockHolder(const std::string& holder)
        : m_process({SimRootGuard::binary("kyvsim").string(), "netcfg", "hold", holder})
    {
        // Reading blocks until the child prints its line, so the constructor returns with the lock
        // already taken or with the attempt over. No output, or any other text than "held", leaves
        // m_held false, and the test has to assert held() before relying on the lock.
        char line[64] = {};
        m_held = m_process.out() && std::fgets(line, sizeof line, m_process.out()) && std::string(line) == "held\n";
    }

    bool held() const { return m_held; }
    void release()
    {
        m_process.closeInput();
        m_process.reap();
    }

private:
    PipedProcess m_process;
    bool m_held = false;
};

} // namespace

class Ipv6Switch : public NetTest {
protected:
    // One test shortens the wait for the lock to 200 ms. Restoring 5000 here, which also runs
    // after a failed assertion, keeps the short wait out of later tests.
    void TearDown() override { setNetCfgLockTimeoutMs(5000); }

    // Every call enumerates again, so the result shows the present binding and none of the marks
    // set on earlier records. Names are compared in the one-byte code page form. A missing name is
    // a non-fatal failure and returns null.
    std::shared_ptr<IAdapterInfo> record(const std::string& name)
    {
        for (const auto& adapter : KYVAdapters::getAdapters()) {
            if (adapter->getName() == name)
                return adapter;
        }
        ADD_FAILURE() << "no adapter " << name;
        return nullptr;
    }

    // Whether the IP Helper reports IPv6 bound on the adapter, as kyvsim shows it.
    bool ipv6Shown(const std::string& name)
    {
        std::string list;
        EXPECT_EQ(kyvsim({"adapter", "list"}, &list), 0);
        // The quotes belong to the search text, so a name that merely begins with the same words
        // does not match.
        size_t line = list.find("\"" + name + "\"");
        EXPECT_NE(line, std::string::npos) << list;
        // The text is cut at the end of this adapter's line, otherwise the " ipv6" of an adapter
        // listed further down would be found too.
        std::string text = list.substr(line, list.find('\n', line) - line);
        return text.find(" ipv6") != std::string::npos;
    }

    void setOs(const std::string& major, const std::string& minor, const std::string& productType)
    {
        // A fatal assertion inside a helper leaves the helper, not the test that called it.
        ASSERT_EQ(kyvsim({"os", "major=" + major, "minor=" + minor, "product_type=" + productType}), 0);
    }

    // The journal grows throughout a test. Callers compare its size before and after a step, or
    // look at the last entry, to tell whether a cmdlet ran.
    std::vector<std::string> powershellRuns()
    {
        std::vector<std::string> lines;
        for (const auto& run : StandinCommands::journal("powershell"))
            lines.push_back(run.commandLine);
        return lines;
    }
};

TEST_F(Ipv6Switch, PowerShellUnbindsAndBindsTheAdapterByItsQuotedName)
{
    // Inside a single-quoted PowerShell string a quote is written twice, so this name must appear
    // as 'Office''s LAN' in the command line.
    ASSERT_EQ(kyvsim({"adapter", "add", "Office's LAN", "--address", "192.168.1.20/24"}), 0);
    ASSERT_EQ(kyvsim({"adapter", "add", "Bob\xE2\x80\x99s Wi-Fi", "--type", "71"}), 0);
    ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet"}), 0);
    auto office = record("Office's LAN");
    ASSERT_TRUE(office && office->isIPv6Enabled());

    {
        ConsoleLogCapture log;
        EXPECT_TRUE(office->disableIPv6());
        EXPECT_TRUE(log.contains("windows version: 10"));
        EXPECT_TRUE(log.contains("changeIPV6: Running command: powershell.exe Disable-NetAdapterBinding -Name 'Office''s LAN' -ComponentID ms_tcpip6"));
        EXPECT_TRUE(log.contains("powershell to change IPV6 completed on adapter: Office's LAN"));
    }
    // Two separate facts change here: isIPv6NotDisabled() turns false because the service has
    // marked the record, and isIPv6Enabled() because the binding is gone.
    EXPECT_FALSE(office->isIPv6NotDisabled());
    EXPECT_FALSE(office->isIPv6Enabled());
    EXPECT_FALSE(ipv6Shown("Office's LAN"));
    EXPECT_TRUE(ipv6Shown("Ethernet"));
    EXPECT_FALSE(record("Office's LAN")->isIPv6Enabled()) << "a fresh record reads the unbound state";
    // An IPv6 enumeration leaves the adapter out, unless all interfaces are asked for.
    for (uint32_t flags : {0u, GAA_FLAG_INCLUDE_ALL_INTERFACES}) {
        uint32_t size = 0;
        // The call with no buffer fails on purpose and reports the size needed for the second
        // call.
        ASSERT_EQ(IpHelper::GetAdaptersAddresses(kAfInet6, flags, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
        // Elements of the strictest alignment make the buffer fit for the adapter structures. The
        // extra element covers the rounding down: with 16-byte elements, 100 bytes give 6 + 1
        // elements, or 112 bytes.
        std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
        auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        ASSERT_EQ(IpHelper::GetAdaptersAddresses(kAfInet6, flags, nullptr, first, &size), NO_ERROR);
        int listed = 0;
        for (auto* entry = first; entry; entry = entry->Next)
            ++listed;
        // Three adapters exist and one is unbound: the flag lists all 3, without it 2 remain.
        EXPECT_EQ(listed, flags ? 3 : 2);
    }

    {
        ConsoleLogCapture log;
        // The mark on the record answers the second call, which counts as success without starting
        // PowerShell.
        EXPECT_TRUE(office->disableIPv6());
        EXPECT_TRUE(log.contains("IPV6 already disabled on adapter Office's LAN"));
    }
    EXPECT_EQ(powershellRuns().size(), 1u) << "a second disable runs nothing";

    {
        ConsoleLogCapture log;
        EXPECT_TRUE(office->enableIPv6());
        EXPECT_TRUE(log.contains("enabling IPV6 on adapter Office's LAN"));
        // The line break right after the name matters: on failure the same message goes on with ",
        // failed", which this text would not match.
        EXPECT_TRUE(log.contains("done enabling IPV6 on adapter Office's LAN\n"));
    }
    EXPECT_TRUE(office->isIPv6NotDisabled());
    EXPECT_TRUE(office->isIPv6Enabled());
    EXPECT_TRUE(ipv6Shown("Office's LAN"));
    EXPECT_EQ(powershellRuns().back(), "powershell.exe Enable-NetAdapterBinding -Name 'Office''s LAN' -ComponentID ms_tcpip6");

    // The typographic quote (0x92 in the code page) is doubled too, and the
    // name still reaches the cmdlet whole.
    auto bob = record("Bob\x92s Wi-Fi");
    ASSERT_TRUE(bob);
    EXPECT_TRUE(bob->disableIPv6());
    EXPECT_EQ(powershellRuns().back(), "powershell.exe Disable-NetAdapterBinding -Name 'Bob\x92\x92s Wi-Fi' -ComponentID ms_tcpip6");
    // kyvsim works with the UTF-8 form of the name, while the record and the command line hold the
    // single byte 0x92.
    EXPECT_FALSE(ipv6Shown("Bob\xE2\x80\x99s Wi-Fi"));

    // A fresh record this service never switched: nothing to undo.
    auto ethernet = record("Ethernet");
    ConsoleLogCapture log;
    EXPECT_TRUE(ethernet->enableIPv6());
    EXPECT_TRUE(log.contains("IPV6 already enabled on adapter Ethernet"));
    // Three runs in all: off and on for the office adapter, off for Bob's. Enabling the untouched
    // adapter added none.
    EXPECT_EQ(powershellRuns().size(), 3u);
}

TEST_F(Ipv6Switch, AFailedCmdletLeavesTheFlagsAsTheyWere)
{
    ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet"}), 0);
    auto ethernet = record("Ethernet");
    // The scripted answer stands in for the cmdlet with output, error text and exit code 1, so the
    // binding is never touched and the exit code makes disableIPv6() fail.
    ASSERT_EQ(kyvsim({"cmd", "script", "powershell.exe Disable-NetAdapterBinding *", "--stdout", "partial output", "--stderr",
                      "access denied", "--exit", "1"}),
              0);
    {
        ConsoleLogCapture log;
        EXPECT_FALSE(ethernet->disableIPv6());
        EXPECT_TRUE(log.contains("powershell to change IPV6 output is partial output"));
        EXPECT_TRUE(log.contains("powershell to change IPV6 errors: access denied"));
        EXPECT_TRUE(log.contains("powershell to change IPV6 exit code is 1"));
        EXPECT_FALSE(log.contains("completed on adapter"));
    }
    EXPECT_TRUE(ethernet->isIPv6NotDisabled());
    EXPECT_TRUE(ethernet->isIPv6Enabled());
    EXPECT_TRUE(ipv6Shown("Ethernet"));

    // The adapter went away under a record the service switched: the
    // cmdlet's own error, and the record stays marked for another try.
    ASSERT_EQ(kyvsim({"cmd", "clear"}), 0);
    // The failed disable left no mark, and without one enableIPv6() would report success at once
    // and never reach the cmdlet.
    ethernet->setIpv6WasDisabled();
    ASSERT_EQ(kyvsim({"adapter", "del", "Ethernet"}), 0);
    ConsoleLogCapture log;
    EXPECT_FALSE(ethernet->enableIPv6());
    EXPECT_TRUE(log.contains("powershell to change IPV6 errors: Enable-NetAdapterBinding : No MSFT_NetAdapterBindingSettingData "
                             "objects found with property 'Name' equal to 'Ethernet'."));
    EXPECT_TRUE(log.contains("done enabling IPV6 on adapter Ethernet, failed"));
    EXPECT_FALSE(ethernet->isIPv6NotDisabled());
}

TEST_F(Ipv6Switch, TheWindowsVersionChoosesTheRoute)
{
    ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet"}), 0);
    ASSERT_EQ(kyvsim({"adapter", "add", "Wi-Fi", "--type", "71"}), 0);
    // Windows 7 and Server 2008 R2 are both version 6.1, so the product type has to be part of the
    // decision. Server 2012, at 6.2, already takes the PowerShell route.
    struct Case {
        const char* name;
        const char* major;
        const char* minor;
        const char* productType;
        bool legacy;
    } cases[] = {
        {"Windows 7", "6", "1", "1", false},
        {"Windows Server 2012", "6", "2", "3", false},
        {"Windows Server 2008 R2", "6", "1", "3", true},
        {"Windows Server 2008", "6", "0", "2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setOs(c.major, c.minor, c.productType);
        EXPECT_EQ(isLegacyWindowsServer(), c.legacy);
        auto ethernet = record("Ethernet");
        // Earlier passes have left runs in the journal, so the count is taken relative to this
        // one: two more for off and on by PowerShell, none on the legacy route.
        const size_t runs = powershellRuns().size();
        {
            ConsoleLogCapture log;
            EXPECT_TRUE(ethernet->disableIPv6());
            EXPECT_TRUE(log.contains("windows version: 6"));
            EXPECT_EQ(log.contains("Disable attribute ms_tcpip6->"), c.legacy);
        }
        EXPECT_FALSE(ipv6Shown("Ethernet"));
        EXPECT_TRUE(ipv6Shown("Wi-Fi")) << "only the paths that end at this adapter are switched";
        // Switching back on also restores the binding for the next pass, which starts with a fresh
        // record of the same adapter.
        EXPECT_TRUE(ethernet->enableIPv6());
        EXPECT_TRUE(ipv6Shown("Ethernet"));
        EXPECT_EQ(powershellRuns().size(), runs + (c.legacy ? 0 : 2));
    }

    // Without the version query the zeroed version counts as legacy.
    ASSERT_EQ(kyvsim({"os", "version_query=0"}), 0);
    EXPECT_TRUE(isLegacyWindowsServer());
}

TEST_F(Ipv6Switch, LegacyRouteFailsWhileAnotherProgramHoldsTheLock)
{
    ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet"}), 0);
    setOs("6", "1", "3");
    auto ethernet = record("Ethernet");
    // The wait is shortened before the blocked attempt, so the test does not sit through the usual
    // timeout.
    setNetCfgLockTimeoutMs(200);
    {
        LockHolder other("Other Network Tool");
        // If the other process did not hold the lock, the disable below would succeed and the test
        // would prove nothing.
        ASSERT_TRUE(other.held());
        std::string holder;
        ASSERT_EQ(kyvsim({"netcfg", "holder"}, &holder), 0);
        EXPECT_EQ(holder, "Other Network Tool\n");
        ConsoleLogCapture log;
        EXPECT_FALSE(ethernet->disableIPv6());
        EXPECT_TRUE(log.contains("cannot get lock on interface Ethernet err: \n")) << log.text();
    }
    // A refused lock must leave both the record's mark and the real binding unchanged, so the same
    // record can be used for the retry below.
    EXPECT_TRUE(ethernet->isIPv6NotDisabled());
    EXPECT_TRUE(ipv6Shown("Ethernet"));

    // The holder is gone: the lock is free again.
    EXPECT_TRUE(ethernet->disableIPv6());
    EXPECT_FALSE(ipv6Shown("Ethernet"));
    std::string holder;
    ASSERT_EQ(kyvsim({"netcfg", "holder"}, &holder), 0);
    EXPECT_EQ(holder, "\n") << "the switch releases the lock";
}

TEST_F(Ipv6Switch, LegacyRouteEdges)
{
    ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet"}), 0);
    setOs("6", "1", "3");
    auto ethernet = record("Ethernet");

    // A thread that keeps COM itself cannot run the switch.
    std::thread([&] {
        // The COM mode belongs to a thread, so a thread of its own keeps this choice away from the
        // test's main thread. Once it is single-threaded, the switch's own CoInitialize with
        // another mode fails. Joining at once keeps the captured record valid and the steps in
        // order.
        Com::initialize(Com::Apartment::SingleThreaded);
        ConsoleLogCapture log;
        EXPECT_FALSE(ethernet->disableIPv6());
        EXPECT_TRUE(log.contains("CoInitialize failed: "));
        Com::uninitialize();
    }).join();
    EXPECT_TRUE(ethernet->isIPv6NotDisabled());

    // Without the IPv6 transport the run still reaches its end, switching nothing.
    ASSERT_EQ(kyvsim({"netcfg", "tcpip6", "0"}), 0);
    ConsoleLogCapture log;
    // True here means that the run completed, not that anything was switched: no attribute is
    // logged and the adapter still shows IPv6.
    EXPECT_TRUE(ethernet->disableIPv6());
    EXPECT_FALSE(log.contains("attribute"));
    EXPECT_TRUE(ipv6Shown("Ethernet"));
}
