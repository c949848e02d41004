/*
 * Feeds OpenVPN log lines to the connection's log scan and checks what it makes of them. Tests
 * append text to the log file, run a scan through the probe, and compare the returned error, the
 * fatal flag, the recorded routes, the management port and the console output. A table drives the
 * cases that need only text, while single tests cover those that also need adapters, timings,
 * scripted back ends or the running monitor. Scans on one connection build on each other, so the
 * order of appends and scans is part of each case.
 */
#include "VTVPNConnProbe.h"
#include "VpnFixture.h"

#include "platform/host/HostState.h"
#include "platform/host/WinPath.h"
#include "platform/net/NetState.h"
#include "platform/sim/StandinCommands.h"

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

using namespace kyv::platform;

namespace {

// The added routes as the log shows them, with a timestamp and the path in the log's own spelling.
// The recorded forms further down drop the timestamp and line end and start with c:\Windows, so a
// case that compares them fails if the log line is merely copied.
const char* const kAddA = "2026-12-19 03:00:01 C:\\WINDOWS\\system32\\route.exe ADD 10.0.0.0 MASK 255.0.0.0 10.8.0.1\n";
const char* const kAddB = "2026-12-19 03:00:01 C:\\WINDOWS\\system32\\route.exe ADD 10.1.0.0 MASK 255.255.0.0 10.8.0.1\n";
// Carries the optional METRIC and IF tail, which has to survive into kRecordedC.
const char* const kAddC = "2026-12-19 03:00:01 C:\\WINDOWS\\system32\\route.exe ADD 10.2.0.0 MASK 255.255.0.0 10.8.0.1 METRIC 5 IF 7\n";
const char* const kRecordedA = "c:\\Windows\\system32\\route.exe ADD 10.0.0.0 MASK 255.0.0.0 10.8.0.1";
const char* const kRecordedB = "c:\\Windows\\system32\\route.exe ADD 10.1.0.0 MASK 255.255.0.0 10.8.0.1";
const char* const kRecordedC = "c:\\Windows\\system32\\route.exe ADD 10.2.0.0 MASK 255.255.0.0 10.8.0.1 METRIC 5 IF 7";

// What is appended to the log before a scan, and what that scan answers.
struct Scan {
    // May lack a line end, to leave a half-written line, or be empty, so that the scan sees only
    // what earlier scans left unread.
    std::string appended;
    // The scan's return value. In the table it is also true wherever fatal is true, but it can be
    // true alone, as when the management port moves on.
    bool error = false;
    bool fatal = false;
};

struct LogCase {
    const char* name;
    // Handed to the connection before the first scan. When it is false, a TEST ROUTES line must
    // not even produce a route count.
    bool recording;
    // Run in order on one connection, so the read position and the port carry over from one scan
    // to the next.
    std::vector<Scan> scans;
    // Compared as a whole list, order included, after the last scan. Leaving it empty therefore
    // demands that no route was recorded.
    std::vector<std::string> recorded = {};
    // Pieces of text looked for in the console output of all scans together, so they don't tell
    // which scan wrote them.
    std::vector<std::string> logged = {};
    std::vector<std::string> notLogged = {};
    // The port expected after the last scan. The default is the port a new connection starts with,
    // so a case that leaves it out also checks that the port did not move.
    uint16_t managementPort = 6733;
    int fatalErrors = 0;
};

// GoogleTest finds this by argument lookup, which is why it stands in the same namespace as
// LogCase. A failing case is then shown by its name and not as raw bytes.
void PrintTo(const LogCase& test, std::ostream* out)
{
    *out << test.name;
}

// In the first case the log announces 2 routes and then adds three: A and B are recorded, the
// count is reached, and C must be missing from both the list and the console. Each joined text
// starts with a std::string because two plain character pointers can't be added. Members left out
// at the end of a case take their defaults.
const LogCase kCases[] = {
    {"TestRoutesCountsTheRoutesToRecord",
     true,
     {{std::string("2026-12-19 03:00:00 TEST ROUTES: 2/2 succeeded len=2 ret=1 a=0 u/d=up\n") + kAddA + kAddB + kAddC}},
     {kRecordedA, kRecordedB},
     {"Got routes count of  2", "Stopping recording routes since we got to 2", "Adding route change line: " + std::string(kRecordedB)},
     {"Adding route change line: " + std::string(kRecordedC)}},
    {"DeleteIsNeverRecordedAndConnectedEndsRecording",
     true,
     {{std::string("TEST ROUTES: 3/3 succeeded len=3 ret=1 a=0 u/d=up\n") + "C:\\WINDOWS\\system32\\route.exe DELETE 10.9.0.0 MASK 255.255.0.0 10.8.0.1\n" + kAddA + "MANAGEMENT: >STATE:1766113201,CONNECTED,SUCCESS,10.8.0.6,198.18.0.2,1194,,\n" + kAddB}},
     {kRecordedA},
     {"Found CONNECTED in openvpn log, stopping recording routes"}},
    {"AppendedLinesAreScannedOnce",
     true,
     {{std::string("TEST ROUTES: 3/3 succeeded len=3 ret=1 a=0 u/d=up\n") + kAddA}, {kAddB}, {""}, {kAddC}},
     {kRecordedA, kRecordedB, kRecordedC}},
    {"ARouteCommandIsRecordedOnlyAsAnAddOfAddresses",
     true,
     {{std::string("TEST ROUTES: 4/4 succeeded len=4 ret=1 a=0 u/d=up\n") + "C:\\Temp\\system32\\route.exe ADD 10.3.0.0 MASK 255.255.0.0 10.8.0.1\n" + "C:\\WINDOWS\\system32\\route.exe ADD 10.4.0.0 MASK 255.255.0.0 10.8.0.1 & calc.exe\n" + "C:\\WINDOWS\\system32\\route.exe ADD 10.5.0.0 MASK 255.255.0.300 10.8.0.1\n" + "c:\\windows\\system32\\route.exe ADD 10.6.0.0 MASK 255.255.0.0 10.8.0.1\n" + kAddC}},
     {kRecordedC},
     {"not recorded: C:\\Temp\\system32\\route.exe ADD 10.3.0.0", "not recorded: C:\\WINDOWS\\system32\\route.exe ADD 10.4.0.0",
      "not recorded: C:\\WINDOWS\\system32\\route.exe ADD 10.5.0.0",
      "Couldn't find C: to find beginning of route command from line: c:\\windows\\system32\\route.exe ADD 10.6.0.0"}},
    {"WithoutRecordingNoRouteIsRecorded",
     false,
     {{std::string("TEST ROUTES: 1/1 succeeded len=1 ret=1 a=0 u/d=up\n") + kAddA}},
     {},
     {},
     {"Got routes count of"}},
    {"AUdpResetIsFatal",
     false,
     {{"read UDP: Unknown error (code=10054)\n", true, true}},
     {},
     {"UDP error in openvpn log, a network communication error occurred"}},
    {"AnotherUdpErrorOnlyLogs",
     false,
     {{"read UDP: Unknown error (code=10035)\n"}},
     {},
     {"UDP unknown error in openvpn log, probably ok though"},
     {"a network communication error occurred"}},
    {"ASecondAdapterInfoFailureIsNotActedOn",
     false,
     {{"GetAdaptersInfo #2 failed (status=232): The pipe is being closed.\n", true}, {"GetAdaptersInfo #2 failed\n"}},
     {},
     {"VPN: Openvpn failed to get adapter data, restarting"}},
    {"Code49IsActedOnEveryTime",
     false,
     {{"write UDP: Can't assign requested address (code=49)\n", true}, {"write UDP: Can't assign requested address (code=49)\n", true}},
     {},
     {"Found code=49 macos error, toggling adapters and flushing routes to workaround"}},
    // The lines after the one that ended the reading come with the next scan.
    {"TheManagementPortMovesOnAndTheNextLinesWait",
     false,
     {{"MANAGEMENT: Socket bind failed on local address [AF_INET]127.0.0.1:6733: Address already in use (errno=98)\n"
       "Exiting due to fatal error\n",
       true},
      {"", true, true},
      {""}},
     {},
     {"VPN: Openvpn failed to listen on management socket, will try next port", "VPN: Management port is now 6734",
      "Fatal error in openvpn log file"},
     {},
     6734,
     1},
    {"AHalfWrittenLineWaitsForItsEnd",
     false,
     {{"Exiting due to fat"}, {"al error\n", true, true}},
     {},
     {"OpenVPN: Exiting due to fatal error"},
     {},
     6733,
     1},
    {"AnOrphanedProcessIsFatal",
     false,
     {{"Warning: route gateway is not reachable on any active network adapters: 10.8.0.1\n", true, true}},
     {},
     {"log contents indicate an orphaned openvpn process, it will be killed"}},
    {"AnUnresolvableRouteIsFatalWhileRecording",
     true,
     {{"failed to parse/resolve route for host/network: 10.x\n", true, true}},
     {},
     {"failed to add a route, connection will succeed but host will be offline.  Aborting!"}},
    {"LinesOfIpHelperRouteChangesAreNotCopied",
     false,
     {{"Route addition via IPAPI succeeded [adaptive]\nsome other line\n"}},
     {},
     {},
     {"OpenVPN: some other line"}},
};

// Gives every test an existing, empty log to append to. Its TEST_F tests have no parameter, so
// they must not call GetParam.
class OvpnLog : public VpnTest, public testing::WithParamInterface<LogCase> {
protected:
    void SetUp() override
    {
        // This override replaces the base SetUp, which would not run without the call.
        VpnTest::SetUp();
        std::filesystem::create_directories(logPath().parent_path());
        // Opening for output without append truncates, so the test starts with an empty log. The
        // directory has to be made first, since a stream creates the file but not its parents.
        std::ofstream(logPath(), std::ios::binary).flush();
    }
    static std::filesystem::path logPath() { return WinPath::toHost(VTVPNConn::kOvpnLog); }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the next scan reads it. Nothing is added to the text: a case that
    // wants a finished line brings its own line end.
    static void append(const std::string& text)
    {
        std::ofstream(logPath(), std::ios::binary | std::ios::app) << text;
    }
};

// Gives the table its own suite name, so its runs are listed apart from the TEST_F tests of
// OvpnLog.
class OvpnLogRules : public OvpnLog { };

} // namespace

// Plays one table row on a single connection. For the half-written line, the first scan sees
// "Exiting due to fat" and answers false; the second append completes the line, and that scan
// answers error and fatal.
TEST_P(OvpnLogRules, ScanAnswersAndRecords)
{
    const LogCase& test = GetParam();
    VTVPNConn connection;
    // Has to come before the scans, because route lines are judged while they are read.
    VTVPNConnProbe::recordRoutes(connection, test.recording);
    ConsoleLogCapture log;
    for (size_t i = 0; i < test.scans.size(); ++i) {
        append(test.scans[i].appended);
        // Fresh for each scan, so a true left by an earlier scan can't pass for this scan's
        // answer.
        bool fatal = false;
        const bool error = VTVPNConnProbe::scan(connection, fatal);
        EXPECT_EQ(error, test.scans[i].error) << "scan " << i;
        EXPECT_EQ(fatal, test.scans[i].fatal) << "scan " << i;
    }
    // Checked once after the last scan, so the table says nothing about the list between scans.
    EXPECT_EQ(VTVPNConnProbe::recordedRoutes(connection), test.recorded);
    EXPECT_EQ(VTVPNConnProbe::managementPort(connection), test.managementPort);
    EXPECT_EQ(VTVPNConnProbe::fatalErrors(connection), test.fatalErrors);
    const std::string& text = log.text();
    for (const auto& line : test.logged)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n"
                                                      << text;
    for (const auto& line : test.notLogged)
        EXPECT_EQ(text.find(line), std::string::npos) << line << "\n"
                                                      << text;
}

// The generator turns the case name into the test name, so a name must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, OvpnLogRules, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

// Removes the log that SetUp made. The flag starts as true so that the check proves the scan
// clears it even when there is nothing to read.
TEST_F(OvpnLog, NoLogFileIsNoError)
{
    std::filesystem::remove(logPath());
    VTVPNConn connection;
    bool fatal = true;
    EXPECT_FALSE(VTVPNConnProbe::scan(connection, fatal));
    EXPECT_FALSE(fatal);
}

TEST_F(OvpnLog, AnIpFailureQueuesCode9AndSwitchesMediaSensingOn)
{
    VTVPNConn connection;
    VTVPNConn::OvpnRepairTimings timings;
    // Set before the scan that uses it, so the pause after the failure lasts only 1 ms.
    timings.ipFailurePause = std::chrono::milliseconds(1);
    connection.setOvpnRepairTimings(timings);
    append("Initialization Sequence Completed With Errors ( see http://openvpn.net/faq.html#dhcpclientserv )\n");
    ConsoleLogCapture log;
    bool fatal = true;
    EXPECT_TRUE(VTVPNConnProbe::scan(connection, fatal));
    EXPECT_FALSE(fatal);
    const auto queued = VTVPNConnProbe::queued(connection);
    // Stops the test here if the queue is empty, since the next lines read its first element.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].code, VpnNotify::kIpFailure);
    EXPECT_EQ(queued[0].value, 0);
    std::vector<std::string> netsh;
    for (const auto& run : StandinCommands::journal("netsh"))
        netsh.push_back(run.commandLine);
    // Comparing the whole list also catches any further netsh command.
    EXPECT_EQ(netsh, std::vector<std::string>{"netsh interface ipv4 set global dhcpmediasense=enabled"});
    std::string mediaSense;
    // The journal shows only that the command was issued; this reads the simulated network tables
    // to show that it took effect.
    HostState::of(NetState::kTables).read([&](HostState::Tx& tx) { mediaSense = NetState::setting(tx, "dhcpmediasense"); });
    EXPECT_EQ(mediaSense, "enabled");
    EXPECT_TRUE(log.contains("VPN: Openvpn failed to set an ip address, showing ip screen and trying again later"));
}

// The monitor stops OpenVPN, cleans up, deletes the OpenVPN files and then
// reports Disconnected once the log reports a fatal error: a reconnect that
// the report starts writes its profile after the deletion, not before it.
TEST_F(OvpnLog, TheMonitorEndsAConnectionWhoseLogReportsAFatalError)
{
    // Declared before the connection, so it is destroyed after it and is still there for late
    // reports.
    TestOwner owner;
    VTVPNConn connection;
    // Holds, for each Disconnected report, the number of file deletions made by then, which lets
    // the order of the two be checked afterwards.
    std::vector<int> deletionsAtDisconnected;
    const auto record = owner.callback();
    connection.setNotificationPollInterval(std::chrono::milliseconds(1));
    ASSERT_EQ(connection.init(&owner,
                              [&](int code, int64_t value, const std::string& text) {
                                  // The count is taken before the report is passed to the owner,
                                  // because the waiting test can go on as soon as the owner has
                                  // it.
                                  if (code == VpnNotify::kState && value == VpnDisconnected)
                                      deletionsAtDisconnected.push_back(backendScript().openVpnFileDeletions);
                                  record(code, value, text);
                              }),
              0);
    VTVPNConnProbe::connectOpenVpn(connection);
    // The result is the position of the report, negative if it did not come. Later waits start one
    // past it: with Connected at position 3, the search for Disconnected begins at 4 and can't
    // match an earlier report.
    const int connected = owner.waitFor(VpnNotify::kState, VpnConnected);
    ASSERT_GE(connected, 0);
    ConsoleLogCapture log;
    append("Exiting due to fatal error\n");
    const int first = owner.waitFor(VpnNotify::kState, VpnDisconnected, static_cast<size_t>(connected) + 1);
    ASSERT_GE(first, 0);
    // Starts after the first Disconnected, so one report can't satisfy both waits.
    EXPECT_GE(owner.waitFor(VpnNotify::kState, VpnDisconnected, static_cast<size_t>(first) + 1), 0);
    // The counters are read after this call, so the expected single stop and single deletion also
    // show that cleaning up repeats neither.
    connection.cleanup();
    EXPECT_EQ(backendScript().openVpnStops, 1);
    EXPECT_EQ(backendScript().openVpnFileDeletions, 1);
    // The monitor's report, the last, reaches the owner after the deletion.
    ASSERT_FALSE(deletionsAtDisconnected.empty());
    EXPECT_EQ(deletionsAtDisconnected.back(), 1);
    EXPECT_EQ(VTVPNConnProbe::fatalErrors(connection), 1);
    EXPECT_TRUE(log.contains("Openvpn log had an error, so stopping and notifying connection failed"));
    EXPECT_TRUE(log.contains("error was fatal, the command socket will no longer work.  Will kill process directly."));
}

// The log holds two lines, and the message about the second shows that the scan went on after the
// toggle. The error from the first line must still be returned.
TEST_F(OvpnLog, ATapAbortTogglesTheAdapterAndTheScanGoesOn)
{
    // The description is what marks this as a TAP adapter; its name is arbitrary.
    ASSERT_EQ(kyvsim({"adapter", "add", "Local Area Connection 3", "--description", "TAP-Windows Adapter V9", "--index", "12"}), 0);
    VTVPNConn connection;
    append("TUN/TAP I/O operation aborted, restarting\nread UDP: Unknown error (code=10035)\n");
    ConsoleLogCapture log;
    bool fatal = true;
    EXPECT_TRUE(VTVPNConnProbe::scan(connection, fatal));
    EXPECT_FALSE(fatal);
    EXPECT_TRUE(log.contains("Tap io error or CreateFile error detected, toggling tap adapter"));
    EXPECT_TRUE(log.contains("UDP unknown error in openvpn log, probably ok though"));
    std::vector<std::string> netsh;
    for (const auto& run : StandinCommands::journal("netsh"))
        netsh.push_back(run.commandLine);
    // Order matters: disable, then enable. The extra parentheses keep the commas in the braces
    // from splitting the macro's arguments.
    EXPECT_EQ(netsh, (std::vector<std::string>{"netsh interface set interface name = \"Local Area Connection 3\" admin=disable", "netsh interface set interface name = \"Local Area Connection 3\" admin=enable"}));
}

// The first line ends the scan before the fatal one is read, so the answer is still false. The
// second scan, with nothing appended, then reads the waiting line and reports it as fatal.
TEST_F(OvpnLog, NoTapAdaptersWhileOneExistsEndsTheScanWithTheValueSoFar)
{
    ASSERT_EQ(kyvsim({"adapter", "add", "Local Area Connection 3", "--description", "TAP-Windows Adapter V9", "--index", "12"}), 0);
    VTVPNConn connection;
    append("There are no TAP-Windows adapters on this system.\nExiting due to fatal error\n");
    ConsoleLogCapture log;
    bool fatal = true;
    EXPECT_FALSE(VTVPNConnProbe::scan(connection, fatal));
    EXPECT_FALSE(fatal);
    EXPECT_TRUE(log.contains("Tap adapter error in openvpn log, but we have an adapter, so ignoring"));
    // The line after it comes with the next scan.
    EXPECT_TRUE(VTVPNConnProbe::scan(connection, fatal));
    EXPECT_TRUE(fatal);
}

// No adapter is added here, so the lookup finds none and the connection has to make one. That
// still counts as an error, though not a fatal one.
TEST_F(OvpnLog, NoTapAdaptersAndNoneFoundMakesTheProductAdapter)
{
    // The scripted ensureWintunAdapter returns this value.
    backendScript().wintunAdapterMade = true;
    VTVPNConn connection;
    append("There are no TAP-Windows adapters on this system.\n");
    bool fatal = true;
    EXPECT_TRUE(VTVPNConnProbe::scan(connection, fatal));
    EXPECT_FALSE(fatal);
}
