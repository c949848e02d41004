/*
 * Checks the Windows facts that the OSInfo functions report, by comparing their answers with
 * values planted in a simulated machine. A SimRootGuard is set up first, facts are then seeded
 * through MachineFacts or the environment, and the functions are called after that. The
 * process-holder test goes further and starts real child processes that keep a file open.
 * Environment variables belong to the whole test process, so the test that sets them also unsets
 * them.
 */
#include "common/OSInfo.h"
#include "common/Utf16.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/MachineFacts.h"
#include "platform/system/SystemInfo.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using kyv::platform::MachineFacts;
using kyv::platform::ProcessLauncher;
using kyv::platform::SystemInfo;

namespace {

// The ASSERT inside leaves just this helper at the first fact that is refused. The calling test
// carries on with the facts set so far, so look for this failure first when later expectations
// fail too.
void seed(const std::vector<std::pair<std::string, std::string>>& facts)
{
    for (const auto& [name, value] : facts)
        ASSERT_TRUE(MachineFacts::set(name, value)) << name;
}

} // namespace

TEST(OSInfo, DescribesTheSeededSystem)
{
    // A row seeds only the facts it names and relies on the root's defaults for the rest; the
    // first row names no architecture and expects x64. The arm64 rows show that this fact alone
    // does not decide: build 19045 still expects x64, build 22631 expects arm64, and the same
    // build with machine_query at 0 is back to x64. An empty name is the expected answer for a
    // version without a known name, such as server build 10240.
    struct Case {
        std::vector<std::pair<std::string, std::string>> facts;
        const char* name;
        const char* edition;
        const char* version;
        const char* architecture;
    } cases[] = {
        {{{"build", "22631"}, {"product_type", "1"}}, "11", "Workstation", "10.0.22631", "x64"},
        {{{"build", "19045"}, {"product_type", "1"}, {"architecture", "arm64"}}, "10", "Workstation", "10.0.19045", "x64"},
        {{{"build", "22631"}, {"product_type", "1"}, {"architecture", "arm64"}}, "11", "Workstation", "10.0.22631", "arm64"},
        {{{"build", "17763"}, {"product_type", "3"}}, "Server 2019", "Server", "10.0.17763", "x64"},
        {{{"build", "20348"}, {"product_type", "2"}}, "Server 2022", "Server", "10.0.20348", "x64"},
        {{{"build", "14393"}, {"product_type", "3"}, {"sp_major", "1"}, {"sp_minor", "2"}}, "Server 2016 SP 1.2", "Server", "10.0.14393", "x64"},
        {{{"build", "10240"}, {"product_type", "3"}}, "", "Server", "10.0.10240", "x64"},
        {{{"major", "6"}, {"minor", "3"}, {"build", "9600"}, {"product_type", "1"}}, "", "Workstation", "6.3.9600", "x64"},
        {{{"version_query", "0"}}, "", "Server", "0.0.0", "x64"},
        {{{"build", "22631"}, {"architecture", "arm64"}, {"machine_query", "0"}}, "11", "Workstation", "10.0.22631", "x64"},
    };
    for (const auto& c : cases) {
        // A new root for each row keeps facts from running over: product_type 3 from a server row
        // would otherwise still be set where a later row leaves it out.
        SimRootGuard root;
        seed(c.facts);
        // Three rows share the version 10.0.22631, so for those the trace text does not tell which
        // row failed; the expected architecture helps to tell them apart.
        SCOPED_TRACE(c.version);
        EXPECT_EQ(getWindowsVersionName(), c.name);
        EXPECT_EQ(getOSEdition(), c.edition);
        EXPECT_EQ(getOSVersion(), c.version);
        EXPECT_EQ(getCpuArchitecture(), c.architecture);
        EXPECT_EQ(getOSName(), "Windows");
    }
}

TEST(OSInfo, UserAgentPrefix)
{
    SimRootGuard root;
    EXPECT_EQ(getUserAgentPrefix(), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    // Seeded into the same root after a first call, so the prefix has to follow the changed fact
    // and not repeat its first answer. The build stays at the default 22631, as the last check
    // shows.
    seed({{"architecture", "arm64"}});
    EXPECT_EQ(getUserAgentPrefix(), "Mozilla/5.0 (Windows NT 10.0; Win64; arm64)");
    EXPECT_EQ(getOSBuildNumber(), "22631");
}

TEST(OSInfo, ComputerNameAndFolders)
{
    SimRootGuard root;
    // Without a seeded host_name the value depends on the machine, so it can only be checked for
    // not being empty.
    EXPECT_FALSE(getComputerName().empty());
    seed({{"host_name", "DESKTOP-KYV01"}});
    EXPECT_EQ(getComputerName(), "DESKTOP-KYV01");
    // Both variables are set for the process and not for the root, so they have to be unset below
    // or later tests would see them.
    setenv("TEMP", R"(C:\Users\kim\AppData\Local\Temp)", 1);
    setenv("USERPROFILE", R"(C:\Users\kim)", 1);
    EXPECT_EQ(getTempPath(), R"(C:\Users\kim\AppData\Local\Temp)");
    EXPECT_EQ(getDesktopPath(), R"(C:\Users\kim\Desktop)");
    unsetenv("TEMP");
    unsetenv("USERPROFILE");
    // With TEMP gone the answer falls back to the Temp folder under C:\Windows.
    EXPECT_EQ(getTempPath(), R"(C:\Windows\Temp)");
}

TEST(OSInfo, ComInitializerBalancesOnlyItsOwnStart)
{
    // COM is initialised per thread, so a fresh thread gives a known starting state whatever ran
    // on the test's main thread. The join keeps the expectations inside the lifetime of the test.
    std::thread([] {
        ComInitializer outer;
        EXPECT_TRUE(outer.succeeded());
        ComInitializer inner;   // already initialised on this thread
        EXPECT_FALSE(inner.succeeded());
    }).join();
}

TEST(OSInfo, LockingProcessLines)
{
    // The initializer order is name, short name, type, process id, session id, path. The empty
    // short name here, and the empty path in the second object, are left out of the text together
    // with their labels.
    LockingProcess console{"kyvcore.exe", "", "Console", 42, 1, R"(C:\Program Files\KYV Connect\kyvcore.exe)"};
    EXPECT_EQ(console.toString(), "AppType: Console, AppName: kyvcore.exe, ProcessId: 42, SessionId: 1, "
                                  "AppPath: C:\\Program Files\\KYV Connect\\kyvcore.exe");
    LockingProcess service{"KYV Connect", "kyvcore", "Service", 7, 0, ""};
    EXPECT_EQ(service.toString(), "AppType: Service, AppName: KYV Connect, ShortName: kyvcore, ProcessId: 7, SessionId: 0");
    // The type table has gaps: 1000 has an entry while 6 has none, so code that looks up a number
    // must be ready for a missing key.
    EXPECT_EQ(appTypeNames().at(1000), "Critical");
    EXPECT_EQ(appTypeNames().count(6), 0u);
}

TEST(OSInfo, FindsTheProcessesHoldingAFile)
{
    SimRootGuard root;
    const std::string file = R"(C:\ProgramData\KYV Connect\log\kyvcore.log)";
    // The temporary stream closes at the end of this statement. If it stayed open, the test's own
    // process would hold the file and the next check could not expect an empty list.
    std::ofstream(kyv::platform::WinPath::toHost(file)) << "x";
    EXPECT_TRUE(findLockingProcesses(Utf16::fromUtf8(file)).empty());

    // Starts the given number of shells that open the file as descriptor 3 and then become "sleep
    // 30", which keeps the descriptor. The path travels in HELD, so its spaces need no further
    // quoting. Polling lasts at most 250 times 20 ms, or 5 seconds; after that the handles come
    // back even if fewer holders are visible.
    auto hold = [&](int count) {
        std::vector<ProcessLauncher::Started> holders(count);
        std::string host = kyv::platform::WinPath::toHost(file).string();
        for (auto& holder : holders) {
            ProcessLauncher::Options options;
            options.environment = {{"HELD", host}};
            EXPECT_EQ(ProcessLauncher::start(R"(sh -c "exec 3<\"$HELD\"; exec sleep 30")", options, holder), 0u);
        }
        // Give each child the moment it needs to open the file.
        for (int i = 0; i < 250 && SystemInfo::fileHolders(file).size() < holders.size(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return holders;
    };
    {
        auto holders = hold(2);
        auto found = findLockingProcesses(Utf16::fromUtf8(file));
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0].AppType, "Console");
        EXPECT_EQ(found[0].AppName, "sh.exe");
        EXPECT_NE(found[0].toString().find(", AppPath: "), std::string::npos);
        // The first two holders must be gone before the next group starts, or they would count
        // among the eleven that hold() waits for.
        for (auto& holder : holders)
            holder.process.terminate(1), holder.process.wait(5000);
    }
    // Two holders are listed but eleven give an empty result, so an empty list does not prove that
    // nobody holds the file.
    auto eleven = hold(11);
    EXPECT_TRUE(findLockingProcesses(Utf16::fromUtf8(file)).empty());
    for (auto& holder : eleven)
        holder.process.terminate(1), holder.process.wait(5000);
}
