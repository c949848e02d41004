/*
 * Runs the log collection of a live Runbook end to end and checks the archive, the diagnostic
 * text, the commands run and the failure paths. The fixture starts the Runbook on a message bus,
 * and collect() sends it a request from a client on the same bus and waits for the answer. Windows
 * paths are mapped to host files under a simulated root, and external commands answer from scripts
 * and are noted in a journal. Scripts, files and services must therefore be in place before
 * collect() is called. Each test then reads the result, the host files, the captured log or the
 * journal.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <string>
#include <vector>

#include "agent/components/diagnosticsHandler/Runbook.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/messenger/dispatcher/MessageDispatcher.h"
#include "platform/host/WinPath.h"
#include "platform/sim/StandinCommands.h"
#include "platform/host/Win32Error.h"
#include "platform/services/ServiceControlManager.h"
#include "support/AgentLogCapture.h"
#include "support/KyvsimRun.h"
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

namespace {

using namespace std::chrono_literals;
using kyv::agent::diagnosticsHandler::Runbook;
using kyv::platform::StandinCommands;
using kyv::platform::WinPath;

const std::string kProgram = kyv::agent::globalconsts::kProgramFolder;
const std::string kLog = kyv::agent::globalconsts::kLogFolder;
// SetUp creates this folder, so a request that names it finds it; the missing-desktop test names
// another one.
const std::string kDesktop = "C:\\Users\\bob\\Desktop";

// The parent folders are made first because an ofstream does not create them. The stream is a
// temporary that closes at the end of its statement, so the content is in the file on return, and
// binary mode keeps every \r\n as given.
void writeFile(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, so a comparison with non-empty text fails for it too.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Links the built binary into the simulated tree instead of copying it. create_symlink throws if
// the path is taken, so a program can be placed only once at a path.
void placeProgram(const std::string& buildName, const std::string& windowsPath)
{
    const auto target = WinPath::toHost(windowsPath);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::create_symlink(SimRootGuard::binary(buildName), target);
}

// A service of the product as the core defines it: its image path quoted.
void defineService(const std::string& name, const std::string& windowsPath)
{
    using SCM = kyv::platform::ServiceControlManager;
    SCM::Config config;
    config.binaryPathName = "\"" + windowsPath + "\"";
    SCM::Handle handle;
    const uint32_t error = SCM::createService(name, config, 0xF01FF, handle);
    // An ASSERT in a helper ends only the helper: the failure is recorded, but the calling test
    // goes on.
    ASSERT_TRUE(error == 0 || error == kyv::platform::Win32Error::kServiceExists) << error;
    // After an install the service can exist already; its image path is then changed in place, so
    // both branches end with the same path.
    if (error == kyv::platform::Win32Error::kServiceExists) {
        ASSERT_EQ(0u, SCM::openService(name, 0xF01FF, handle));
        SCM::ConfigChange change;
        change.binaryPathName = config.binaryPathName;
        ASSERT_EQ(0u, SCM::changeConfig(handle, change));
    }
}

// With the defaults the command succeeds and writes nothing to stderr. Steps meant to fail pass
// their own stderr text and a non-zero exit code.
void script(const std::string& pattern, const std::string& out, const std::string& err = {}, uint32_t exitCode = 0)
{
    StandinCommands::addScript({0, pattern, out, err, exitCode, false});
}

class RunbookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(WinPath::toHost(kLog));
        std::filesystem::create_directories(WinPath::toHost(kDesktop));
        // No packet leaves the machine: look-ups and pings answer as scripted
        // (a test's own scripts are newer and win).
        script("nslookup *", "", "scripted: no answer\r\n", 1);
        script("ping *", "", "scripted: no answer\r\n", 1);
        // The Runbook gets two parcelers of its own on the bus that client uses, so requests reach
        // it as messages and not as direct calls.
        runbook = std::make_shared<Runbook>(kyv::agent::parceler::Parceler::New(bus), kyv::agent::parceler::Parceler::New(bus));
        auto [ctx, cancel] = kyv::agent::Context::withCancel(kyv::agent::Context::background());
        // Kept before the assertion on Start: TearDown runs even when SetUp fails, and it calls
        // this function.
        stopRunbook = cancel;
        ASSERT_FALSE(runbook->Start(ctx));
    }

    void TearDown() override
    {
        // The cancel comes first, since the wait below is for the stop that it asks for.
        stopRunbook();
        EXPECT_TRUE(runbook->Stopped()->waitFor(30s));
    }

    // Blocks until the Runbook answers or 600 seconds have passed. It hands the error back
    // unchecked, because some tests expect one.
    kyv::agent::typedefs::CollectLogsResult collect(const std::string& desktop)
    {
        auto [ctx, cancel] = kyv::agent::Context::withTimeout(kyv::agent::Context::background(), 600s);
        auto result = client->CollectLogs(ctx, desktop);
        cancel();
        return result;
    }

    // A folder that was never created counts as empty, so a request that fails early passes this
    // check as well.
    static bool tempFolderEmpty()
    {
        const auto folder = WinPath::toHost(kyv::agent::globalconsts::kTempFolder);
        return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
    }

    // Members are destroyed in reverse order, so the simulated root outlives the log capture, the
    // bus and the Runbook declared after it.
    SimRootGuard sim;
    AgentLogCapture log;
    std::shared_ptr<kyv::agent::dispatcher::MessageDispatcher> bus = std::make_shared<kyv::agent::dispatcher::MessageDispatcher>();
    // Must stay below bus, which its initializer uses.
    std::shared_ptr<kyv::agent::parceler::Parceler> client = kyv::agent::parceler::Parceler::New(bus);
    std::shared_ptr<Runbook> runbook;
    kyv::agent::CancelFunc stopRunbook;
};

TEST_F(RunbookTest, TheArchiveOnTheDesktopHoldsTheLogsAndTheStepsOutputInOrder)
{
    // The installed layout: the core in the product folder, the watchdog in
    // the version's, "Current" with the desktop program only.
    int installed = -1;
    runKyvsim({"install", SimRootGuard::binary("kyvcore").parent_path().string()}, &installed);
    ASSERT_EQ(installed, 0);
    defineService("KYV Watchdog", kProgram + "\\5.6.19\\kyvwatchdog.exe");
    // With no core in "Current", the core version expected below has to come from the program in
    // the product folder.
    ASSERT_FALSE(std::filesystem::exists(WinPath::toHost(kProgram + "\\Current\\kyvcore.exe")));
    placeProgram("kyvupdater", kProgram + "\\Updater\\100\\kyvupdater.exe");
    // As text "9" sorts after "100", and this folder holds no updater. The expected updater
    // version appears only if folders are compared as numbers.
    std::filesystem::create_directories(WinPath::toHost(kProgram + "\\Updater\\9"));
    writeFile(WinPath::toHost(kLog + "\\core.log"), "core log line\n");
    // Old content, so that the exact comparison below also proves that the file is replaced and
    // not appended to.
    writeFile(WinPath::toHost(kLog + "\\diagnosticOutput.txt"), "LAST COLLECTION\n");

    const std::string ps = "powershell.exe -NonInteractive -Command ";
    script(ps + "(Get-Item -Path *", "5.6.19.0\r\n");
    // This step succeeds but also writes to stderr; the expected text has both, stdout first.
    script(ps + "Get-ComputerInfo", "WindowsProductName : Windows 10 Pro\r\n", "computer info warning\r\n");
    script(ps + "\"Get-CimInstance *", "Defender True True\r\n");
    script(ps + "\"Get-NetFirewallProfile *", "Domain True\r\n");
    script(ps + "Get-NetFirewallRule", "Rule1\r\n");
    script("nslookup www.google.com", "Name: www.google.com\r\n");
    // Exit code 1: the step's heading stays in the output with nothing under it, and the failure
    // goes to the log.
    script("nslookup www.kyv-connect.invalid", "", "*** can't find www.kyv-connect.invalid\r\n", 1);
    script("ipconfig /all", "Windows IP Configuration\r\n");
    script(ps + "*Get-NetAdapter*", "Ethernet Up\r\n");
    // This one fails with its text on stdout, which must be left out as well: the expected text
    // has only the heading for 8.8.8.8.
    script("ping 8.8.8.8", "Request timed out.\r\n", "", 1);
    script("ping 1.1.1.1", "Reply from 1.1.1.1\r\n", "ping note\r\n");
    script("route print", "IPv4 Route Table\r\n");
    script(ps + "Get-Process -IncludeUserName", "kyvcore SYSTEM\r\n");

    auto result = collect(kDesktop);
    ASSERT_FALSE(result.err) << result.err.text();
    EXPECT_EQ(result.desktopPath, kDesktop);
    EXPECT_EQ(result.zippedLogsPath, kDesktop + "\\kyvlogs.zip");
    EXPECT_EQ(log.count("failed to collect elastic logs"), 1) << "no Elastic manager on this bus";

    // Asks the built binaries themselves, so a new version number needs no change in the expected
    // text.
    auto versionOf = [](const std::string& program) {
        return shellOutput("'" + SimRootGuard::binary(program).string() + "' --version");
    };
    const std::string expected = "General Agent Information\n\n"
                                 "Core Version:" +
        versionOf("kyvcore") +
        "Updater Version:" + versionOf("kyvupdater") +
        "WatchDog Version:" + versionOf("kyvwatchdog") +
        "GUI Version:5.6.19.0\r\n"
        "\n\nGeneral System Information\n\n"
        "WindowsProductName : Windows 10 Pro\r\ncomputer info warning\r\n"
        "\n\nFirewall and Protection\n\n"
        "\nAntivirus Products Status:\nDefender True True\r\n"
        "\nFirewall Status:\nDomain True\r\n"
        "\nFirewall Rules:\nRule1\r\n"
        "\n\nNSLookup Testing\n\n"
        "\nwww.google.com NSLookup:\nName: www.google.com\r\n"
        "\nwww.kyv-connect.invalid NSLookup:\n"
        "\n\nNetwork Interfaces and Information\n\n"
        "\nIP Configuration:\nWindows IP Configuration\r\n"
        "\nNetwork Adapters:\nEthernet Up\r\n"
        "\n\nNetwork Connectivity Testing\n\n"
        "\nPing check 8.8.8.8:\n"
        "\nPing check 1.1.1.1:\nReply from 1.1.1.1\r\nping note\r\n"
        "\n\nRouting Information\n\n"
        "\nRoute information:\nIPv4 Route Table\r\n"
        "\n\nProcesses Information\n\nkyvcore SYSTEM\r\n";
    EXPECT_EQ(readFile(WinPath::toHost(kLog + "\\diagnosticOutput.txt")), expected);
    EXPECT_EQ(log.count("runDiagnosticCommandAndLog: shell command failed"), 2);
    for (const auto& line : log.lines()) {
        if (line.find("shell command failed") != std::string::npos) {
            EXPECT_NE(line.find("stack_trace"), std::string::npos) << line;
        }
    }

    const auto archive = WinPath::toHost(result.zippedLogsPath);
    int status = -1;
    // unzip -t reads every entry and checks its checksum. Its listing is dropped, as only the exit
    // status counts, and status starts at -1 so that it cannot pass unset.
    shellOutput("unzip -t '" + archive.string() + "' >/dev/null", &status);
    EXPECT_EQ(status, 0);
    const std::string entries = shellOutput("unzip -Z1 '" + archive.string() + "'");
    for (const char* entry : {"log/core.log", "log/diagnosticOutput.txt"})
        EXPECT_NE(entries.find(std::string(entry) + "\n"), std::string::npos) << entry << " in\n"
                                                                              << entries;
    std::istringstream names(entries);
    // rfind with position 0 is a prefix test: no entry may lie outside log/.
    for (std::string name; std::getline(names, name);) EXPECT_EQ(name.rfind("log/", 0), 0u) << name;
    // The archived copy has the text of the last step too, so the archive must be packed after all
    // steps have written.
    EXPECT_EQ(shellOutput("unzip -p '" + archive.string() + "' log/diagnosticOutput.txt"), expected);
    EXPECT_TRUE(tempFolderEmpty()) << "the temporary archive is removed";

    std::vector<std::string> lines;
    // The journal is in the order of the runs. The version calls to the core, the updater and the
    // watchdog are not among the expected lines, which start with the desktop program's version.
    for (const auto& run : StandinCommands::journal()) lines.push_back(run.commandLine);
    // Compared character by character, quoting included, so a changed command in the Runbook must
    // be repeated here. The scripts above use wildcards and would not notice such a change.
    const std::vector<std::string> expectedLines{
        ps + "(Get-Item -Path \"'C:\\Program Files\\KYV Connect\\Current\\kyvconnect.exe').VersionInfo.ProductVersion\"",
        ps + "Get-ComputerInfo",
        ps + "\"Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntivirusProduct | ft -Property "
             "@{Name='Name';Expression={$PSItem.displayName}}, "
             "@{Name='Enabled';Expression={($PSItem.productState -band 0x1000) -eq 0x1000}}, "
             "@{Name='Up-to-date';Expression={($PSItem.productState -band 0x11) -eq 0}}\"",
        ps + "\"Get-NetFirewallProfile | ft -Property Name, Enabled\"",
        ps + "Get-NetFirewallRule",
        "nslookup www.google.com",
        "nslookup www.kyv-connect.invalid",
        "ipconfig /all",
        ps + "\"\\\"Get-NetAdapter -IncludeHidden | ft -Property InterfaceGuid, Name, InterfaceDescription, ifIndex, "
             "MacAddress, Status, MediaType\\\"\"",
        "ping 8.8.8.8",
        "ping 1.1.1.1",
        "route print",
        ps + "Get-Process -IncludeUserName",
    };
    EXPECT_EQ(lines, expectedLines);
}

TEST_F(RunbookTest, TheUpdaterStepTakesTheHighestNumberedFolder)
{
    const std::string updater = kProgram + "\\Updater";
    // With "9" and "10" the number decides, giving 10, where text order would give 9. "old" is no
    // number, so alone it gives 0, like an empty folder. In the last case 99999999999 is beyond
    // int32 and must not win; "-3", "+4" and "5a" could not beat 7 however they were read.
    struct Case {
        std::vector<std::string> folders;
        std::int32_t expected;
    } cases[] = {
        {{}, 0},
        {{"9", "10"}, 10},
        {{"88", "old"}, 88},
        {{"old"}, 0},
        {{"7", "99999999999", "-3", "+4", "5a"}, 7},
    };
    for (const auto& c : cases) {
        // Cleared for each case, or the 88 of the third case would still win in the last one.
        std::filesystem::remove_all(WinPath::toHost(updater));
        std::filesystem::create_directories(WinPath::toHost(updater));
        for (const auto& folder : c.folders) std::filesystem::create_directories(WinPath::toHost(updater + "\\" + folder));
        // A file with a numeric name must not count: 12 would beat the expected 0, 10 and 7.
        writeFile(WinPath::toHost(updater + "\\12"), "a file, not a folder");
        EXPECT_EQ(Runbook::updaterFolderNumber(updater), c.expected) << testing::PrintToString(c.folders);
    }
    EXPECT_EQ(Runbook::updaterFolderNumber(kProgram + "\\Missing"), 0);
}

TEST_F(RunbookTest, AMissingDesktopLeavesTheTemporaryArchiveAndAWarning)
{
    auto result = collect("C:\\Users\\bob\\Gone");
    ASSERT_FALSE(result.err) << result.err.text();
    EXPECT_EQ(result.desktopPath, "C:\\Users\\bob\\Gone");
    const std::string temp = result.zippedLogsPath;
    // With no desktop to move to, the result names the archive in the temporary folder, and the
    // request still succeeds.
    EXPECT_EQ(temp.rfind(std::string(kyv::agent::globalconsts::kTempFolder) + "\\kyvlogs", 0), 0u) << temp;
    const auto host = WinPath::toHost(temp);
    int status = -1;
    shellOutput("unzip -t '" + host.string() + "' >/dev/null", &status);
    EXPECT_EQ(status, 0);
    // The mask leaves the read, write and execute bits of owner, group and others, of which only
    // the owner's three may be set.
    EXPECT_EQ(std::filesystem::status(host.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all)
        << "the temporary folder is the service's alone";
    EXPECT_EQ(log.count("CollectLogs: collectAndZipLogs gathered logs but there was an issue"), 1);
    std::filesystem::remove(host);
}

TEST_F(RunbookTest, TwoRequestsAtOnceAreServedOneAfterTheOther)
{
    // The first collection's core version step holds until the second request is queued.
    const auto gate = sim.root() / "gate";
    // A shell script stands in for the core. It looks for the gate file every 0.05 seconds and
    // prints its version only once the file is there. The gate is a host path because the host's
    // shell runs the script.
    writeFile(WinPath::toHost(kProgram + "\\kyvcore.exe"),
              "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\necho 5.6.19\n");
    // A newly written file is not executable, and the core version step has to run this one.
    std::filesystem::permissions(WinPath::toHost(kProgram + "\\kyvcore.exe"), std::filesystem::perms::owner_all);
    defineService("KYV Connect", kProgram + "\\kyvcore.exe");

    auto first = std::async(std::launch::async, [this] { return collect(kDesktop); });
    // Seeing this line proves that the first collection has begun, so the second request is surely
    // the later one.
    ASSERT_TRUE(log.waitFor("CollectLogs: desktop path is", 1, 60s));
    auto second = std::async(std::launch::async, [this] { return collect(kDesktop); });
    // The second request waits for the first: no second collection starts.
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(log.count("CollectLogs: desktop path is"), 1);
    // Opens the gate for good: the second collection runs the same script and is not held.
    writeFile(gate, "");
    EXPECT_FALSE(first.get().err);
    EXPECT_FALSE(second.get().err);
    // The second request gets a collection of its own and does not share the first one's result.
    EXPECT_EQ(log.count("CollectLogs: desktop path is"), 2);
    const std::string output = readFile(WinPath::toHost(kLog + "\\diagnosticOutput.txt"));
    EXPECT_EQ(output.rfind("General Agent Information\n\nCore Version:5.6.19\n", 0), 0u) << "replaced, not extended";
    // The search starts at 1 to step over the heading at position 0; a second heading would mean
    // that the two outputs were joined.
    EXPECT_EQ(output.find("General Agent Information", 1), std::string::npos);
}

} // namespace

// The user's own link in the archive's place, to a file only the service may
// read: it is neither written through nor replaced, the request fails, and
// the temporary archive goes.
TEST_F(RunbookTest, ALinkPlantedInTheArchivesPlaceFailsTheRequestAndLeavesItsTarget)
{
    const auto secret = WinPath::toHost("C:\\Windows\\secret.bin");
    writeFile(secret, "root only");
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto planted = WinPath::toHost(kDesktop + "\\kyvlogs.zip");
    // The first argument is the link's target and the second is the link itself.
    std::filesystem::create_symlink(secret, planted);

    auto result = collect(kDesktop);

    ASSERT_TRUE(result.err);
    EXPECT_NE(result.err.text().find("Refusing " + kDesktop + "\\kyvlogs.zip, a link or device is in its place"),
              std::string::npos)
        << result.err.text();
    // A failed request gives no path, so a caller cannot mistake the planted link for an archive.
    EXPECT_EQ(result.zippedLogsPath, "");
    EXPECT_EQ(readFile(secret), "root only");
    EXPECT_EQ(std::filesystem::status(secret).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    // The draft name beside the archive must not be left behind either.
    EXPECT_FALSE(std::filesystem::exists(WinPath::toHost(kDesktop + "\\kyvlogs.zip.new")));
    EXPECT_TRUE(tempFolderEmpty());
    EXPECT_EQ(log.count("CollectLogs: failed to collectAndZipLogs"), 1);
}

// An old archive, and a draft left under the name the new one is written
// to, are replaced: the new archive is a file of its own.
TEST_F(RunbookTest, AnOldArchiveIsReplacedByANewFile)
{
    const auto secret = WinPath::toHost("C:\\Windows\\secret.bin");
    writeFile(secret, "root only");
    writeFile(WinPath::toHost(kDesktop + "\\kyvlogs.zip"), "old archive");
    // Writing through this link would change secret.bin, which is compared below.
    std::filesystem::create_symlink(secret, WinPath::toHost(kDesktop + "\\kyvlogs.zip.new"));

    auto result = collect(kDesktop);

    ASSERT_FALSE(result.err) << result.err.text();
    const auto archive = WinPath::toHost(kDesktop + "\\kyvlogs.zip");
    int status = -1;
    // "old archive" is not a zip file, so this passes only if the content was really replaced.
    shellOutput("unzip -t '" + archive.string() + "' >/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(secret), "root only");
    // symlink_status looks at the name itself without following it, so a link left there would be
    // found even if its target were gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(WinPath::toHost(kDesktop + "\\kyvlogs.zip.new"))));
}
