/*
 * Runs Windows command lines through ProcessLauncher and checks that the simulated programs answer
 * with the expected text and exit codes. A typical test makes a SimRootGuard, seeds state such as
 * adapters, zones, hosts entries or reachable addresses, and calls run, which collects both output
 * streams and the exit code. It then compares that output, the command journal or the changed
 * state. Seeding has to come before the launch, since the launched program answers from the state
 * of the root. The tests that send real echoes need root rights and skip without them.
 */
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "platform/dnsserver/DnsServerState.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/StandinCommands.h"
#include "platform/sim/MachineFacts.h"
#include "platform/sockets/HostsFile.h"
#include "platform/sockets/OutboundGuard.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sched.h>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::StandinCommands;
using kyv::platform::WinPath;
namespace fs = std::filesystem;

namespace {

// What one finished command left behind, filled by run.
struct Output {
    uint32_t exitCode = 0;
    std::string out;
    std::string err;
};

// Takes over the descriptor and closes it at the end. Reading stops at end of file, which comes
// when the last process holding the write end has closed it, so a command still running blocks
// this call.
std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

// Launches the line the way the product code would, not through a host shell. A failed start is
// recorded as a test failure without ending the calling test.
Output run(const std::string& commandLine)
{
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    options.stderrMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    Output result;
    EXPECT_EQ(0u, ProcessLauncher::start(commandLine, options, started)) << commandLine;
    // Small outputs: stderr fits its pipe while stdout is read.
    result.out = drain(started.stdoutFd);
    result.err = drain(started.stderrFd);
    // The wait follows the reads on purpose: a child blocked on a full pipe could not end while
    // this side waited for it.
    started.process.wait(-1);
    started.process.exitCode(result.exitCode);
    return result;
}

// The first child of a process, once it has one (0 if none comes).
uint32_t childOf(uint32_t pid)
{
    // A thousand rounds with a 10 ms pause give the child at least ten seconds to appear.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // Process folders in /proc have purely numeric names; entries such as "self" or "net"
            // are passed over.
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // A process may end between the listing and this open. The text is then empty, no
            // parenthesis is found, and the entry is skipped.
            std::ifstream in(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The program name stands in parentheses and may itself hold blanks or parentheses, so
            // parsing starts after the last one. From "812 (sh) S 640" the rest gives state S and
            // parent 640.
            size_t close = text.rfind(')');
            unsigned parent = 0;
            char state = 0;
            if (close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %c %u", &state, &parent) == 2 && parent == pid)
                return static_cast<uint32_t>(std::stoul(name));
        }
        ::usleep(10000);
    }
    return 0;
}

// Runs a command of the real host, for checks by independent tools. A command ended by a signal
// gives -1, which no ordinary exit status equals.
int shell(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(StandinProgram, FormsItDoesNotSimulateFailLoudlyAndAreJournaled)
{
    SimRootGuard root;
    // Several lines are near misses of forms that other tests here accept: Get-Command for another
    // cmdlet, wmic for another alias, Compress-Archive with -Force, or the DNS query with one more
    // argument. They show that a form is matched as a whole and not by its first word.
    const std::vector<std::string> lines = {
        "route -f",
        "netstat -an",
        "sc pause \"KYV Connect\"",
        "taskkill /FI \"IMAGENAME eq kyvcore.exe\"",
        "wmic os get caption",
        "cmd /k dir",
        "powershell.exe -NonInteractive Get-Date",
        "powershell.exe -NonInteractive Get-Command Expand-Archive",
        "powershell.exe -NonInteractive Compress-Archive -Path 'C:\\x' -DestinationPath 'C:\\y.zip' -Force",
        "powershell.exe -NonInteractive Get-Service -Name 'KYV Connect' | Stop-Service",
        "powershell.exe -NonInteractive -Command \"Remove-Item $env:TEMP\"",
        "powershell.exe -NonInteractive Get-DnsClientServerAddress -InterfaceAlias 'Ethernet'",
        "powershell.exe -NonInteractive Get-DnsClientServerAddress | Select ServerAddresses",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        Output got = run(line);
        EXPECT_EQ(got.exitCode, 1u);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "stand-in: unrecognised command\n");
    }
    auto journal = StandinCommands::journal();
    // One entry per refused line, in the order run. The size is asserted first because the loop
    // indexes the journal by the position in lines.
    ASSERT_EQ(journal.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(journal[i].commandLine, lines[i]);
        EXPECT_EQ(journal[i].exitCode, 1u);
        EXPECT_EQ(journal[i].stderrText, "stand-in: unrecognised command\n");
    }

    // A script still answers for any form.
    StandinCommands::addScript({0, "route print", "table", "", 0, false});
    EXPECT_EQ(run("route print").out, "table");
}

// The table lists each present interface twice (IPv4, then IPv6) with the
// servers of that family; a hidden interface is left out.
TEST(StandinProgram, DnsClientServerAddressPrintsTheAdaptersServers)
{
    SimRootGuard root;
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"adapter", "add", "Ethernet", "--index", "7", "--dns", "10.0.0.1,fd00::53,8.8.8.8"},
             std::vector<std::string>{"adapter", "add", "Wi-Fi", "--index", "12"},
             std::vector<std::string>{"adapter", "add", "Gone", "--index", "13", "--dns", "10.9.9.9", "--hidden", "1"},
         }) {
        int status = -1;
        runKyvsim(args, &status);
        ASSERT_EQ(status, 0) << args[2];
    }
    Output got = run("powershell.exe -NonInteractive Get-DnsClientServerAddress");
    EXPECT_EQ(got.exitCode, 0u);
    EXPECT_EQ(got.err, "");
    // Compared whole, so column widths, CRLF ends and the closing blank lines count too. Wi-Fi was
    // given no servers and still gets both rows with empty braces, and the indexes 7 and 12 line
    // up on the right.
    EXPECT_EQ(got.out, "\r\n"
                       "InterfaceAlias Interface Address ServerAddresses\r\n"
                       "               Index     Family\r\n"
                       "-------------- --------- ------- ---------------\r\n"
                       "Ethernet               7 IPv4    {10.0.0.1, 8.8.8.8}\r\n"
                       "Ethernet               7 IPv6    {fd00::53}\r\n"
                       "Wi-Fi                 12 IPv4    {}\r\n"
                       "Wi-Fi                 12 IPv6    {}\r\n"
                       "\r\n\r\n");
}

TEST(StandinProgram, CompressArchiveWritesARealZipAndFailsOnAMissingPath)
{
    SimRootGuard root;
    // The apostrophe in the folder name makes the command below use PowerShell's quoting, where a
    // doubled quote inside a literal means one.
    fs::path logs = WinPath::toHost("C:\\Users\\Public\\Desktop\\kyv'logs\\");
    fs::create_directories(logs / "sub");
    std::ofstream(logs / "kyvcore.log") << "core line\n";
    std::ofstream(logs / "sub" / "agent.log") << "agent line\n";

    // Besides the doubled quote, the source path ends in a backslash and two blanks precede the
    // next parameter; both have to be accepted.
    const std::string command = "powershell.exe -NonInteractive Compress-Archive -Path "
                                "'C:\\Users\\Public\\Desktop\\kyv''logs\\'  -DestinationPath "
                                "'C:\\Users\\Public\\Desktop\\kyvlogs.zip'";
    Output made = run(command);
    EXPECT_EQ(made.exitCode, 0u) << made.err;
    fs::path archive = WinPath::toHost("C:\\Users\\Public\\Desktop\\kyvlogs.zip");
    ASSERT_TRUE(fs::exists(archive));
    // The host's unzip judges the archive, so a file merely named .zip would not pass. Single
    // quotes suffice here because the archive's own name holds no apostrophe.
    EXPECT_EQ(shell("unzip -tq '" + archive.string() + "' >/dev/null"), 0);
    // Unpacked inside the guarded root, so the guard removes it with the rest.
    fs::path out = root.root() / "unzipped";
    ASSERT_EQ(shell("unzip -q '" + archive.string() + "' -d '" + out.string() + "'"), 0);
    // The entries start with the folder itself, kyv'logs, and keep its subfolder, as
    // Compress-Archive does for a folder path.
    std::ifstream agent(out / "kyv'logs" / "sub" / "agent.log");
    std::string line;
    std::getline(agent, line);
    EXPECT_EQ(line, "agent line");

    // PowerShell refuses to overwrite, and a missing folder makes no archive.
    EXPECT_EQ(run(command).exitCode, 1u);
    Output missing = run("powershell.exe -NonInteractive Compress-Archive -Path 'C:\\Users\\Nobody\\' "
                         "-DestinationPath 'C:\\Users\\Public\\Desktop\\other.zip'");
    EXPECT_EQ(missing.exitCode, 1u);
    // The error has to quote the path as the command gave it, in Windows form and not as the host
    // path behind it.
    EXPECT_NE(missing.err.find("'C:\\Users\\Nobody\\' either does not exist"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(WinPath::toHost("C:\\Users\\Public\\Desktop\\other.zip")));
}

TEST(StandinProgram, QueriesAnswerAsWindowsDoes)
{
    SimRootGuard root;
    Output probe = run("powershell.exe -NonInteractive Get-Command Compress-Archive");
    EXPECT_EQ(probe.exitCode, 0u);
    EXPECT_NE(probe.out.find("Function        Compress-Archive"), std::string::npos) << probe.out;

    // The fact has to be set before wmic runs, as the answer is built from it.
    kyv::platform::MachineFacts::set("bios_serial", "PF3X9K");
    Output serial = run("wmic bios get serialnumber");
    EXPECT_EQ(serial.exitCode, 0u);
    // Value and heading are padded to the same width: "SerialNumber" has 12 letters plus 2 blanks,
    // "PF3X9K" has 6 plus 8. The doubled carriage return is what wmic prints when its output is
    // redirected.
    EXPECT_EQ(serial.out, "SerialNumber  \r\r\nPF3X9K        \r\r\n\r\r\n");
}

TEST(StandinProgram, CmdRunsTaskkillWhichEndsTheProcessAndItsTree)
{
    SimRootGuard root;
    auto startSleeper = [](const std::string& line) {
        ProcessLauncher::Started started;
        EXPECT_EQ(0u, ProcessLauncher::start(line, {}, started));
        return started.process;
    };
    Process single = startSleeper("sleep 600");
    // Two layers are tested at once: cmd has to run the rest of its line, and the program name has
    // to be recognised in capitals.
    Output ended = run("cmd /c TASKKILL /PID " + std::to_string(single.id()));
    EXPECT_EQ(ended.exitCode, 0u) << ended.err;
    // The wait without limit comes before the exit code is read, since a process still running
    // would report that it is active.
    EXPECT_EQ(single.wait(-1), Process::kWaitObject0);
    uint32_t code = 0;
    EXPECT_TRUE(single.exitCode(code));
    EXPECT_EQ(code, 1u);

    // /T also ends what the process started, even in a group of its own.
    Process parent = startSleeper("sh -c \"setsid sleep 600 & wait\"");
    // The child has to be found while its parent lives; once the parent is gone the kernel gives
    // the orphan another parent and this search would miss it. setsid moves the child to a session
    // and group of its own, so ending the parent's group alone would not reach it.
    uint32_t child = childOf(parent.id());
    ASSERT_NE(child, 0u);
    Output tree = run("taskkill /F /T /pid " + std::to_string(parent.id()));
    EXPECT_EQ(tree.exitCode, 0u) << tree.err;
    EXPECT_EQ(parent.wait(-1), Process::kWaitObject0);
    // The child may be gone altogether by now, or may still be ending. Both count as success, with
    // ten seconds allowed for the second.
    Process orphan = Process::open(child);
    EXPECT_TRUE(!orphan.valid() || orphan.wait(10000) == Process::kWaitObject0);

    // One above the highest process id Linux can hand out, so no process can have it.
    Output missing = run("cmd /c TASKKILL /PID 4194305");
    EXPECT_EQ(missing.exitCode, 128u);
    auto journal = StandinCommands::journal("taskkill");
    // Two runs through cmd and one direct run, all listed under taskkill although the names differ
    // in case.
    ASSERT_EQ(journal.size(), 3u);
    // The journal holds the inner command exactly as typed, without the "cmd /c" before it.
    EXPECT_EQ(journal[0].commandLine, "TASKKILL /PID " + std::to_string(single.id()));
}

TEST(StandinProgram, PingAnswersForTheGuardedAddressesAndReallyPingsLoopback)
{
    SimRootGuard root;
    // Two requests were asked for, hence two timeout lines, Sent = 2 and a loss of 100%.
    Output unreachable = run("ping -n 2 -w 100 8.8.8.8");
    EXPECT_EQ(unreachable.exitCode, 1u);
    EXPECT_EQ(unreachable.out, "\r\nPinging 8.8.8.8 with 32 bytes of data:\r\nRequest timed out.\r\nRequest timed out.\r\n"
                               "\r\nPing statistics for 8.8.8.8:\r\n"
                               "    Packets: Sent = 2, Received = 0, Lost = 2 (100% loss),\r\n");
    EXPECT_EQ(run("ping -6 127.0.0.1").exitCode, 1u) << "a form it does not simulate";
    EXPECT_EQ(run("ping -n 1 ::1").err, "stand-in: unrecognised command\n");
    // The top-level name "invalid" is reserved and does not resolve, so the outcome does not
    // depend on the machine's DNS.
    Output unknown = run("ping -n 1 nowhere.kyv-connect.invalid");
    EXPECT_EQ(unknown.exitCode, 1u);
    EXPECT_EQ(unknown.out, "Ping request could not find host nowhere.kyv-connect.invalid. Please check the name and try again.\r\n");
    // A name of the simulated hosts file is pinged at its address.
    std::filesystem::create_directories(kyv::platform::HostsFile::path().parent_path());
    // The entry ends in a comment and a CRLF, both of which the lookup has to strip from the name.
    std::ofstream(kyv::platform::HostsFile::path()) << "8.8.4.4 gateway.kyv-connect.invalid # seeded\r\n";
    kyv::platform::OutboundGuard::setReachable("8.8.4.4", true);
    // The capitals show that the hosts lookup ignores case while the banner repeats the name as
    // typed.
    Output named = run("ping -n 1 -w 100 GATEWAY.kyv-connect.invalid");
    EXPECT_EQ(named.exitCode, 0u);
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(named.out.rfind("\r\nPinging GATEWAY.kyv-connect.invalid [8.8.4.4] with 32 bytes of data:\r\nReply from 8.8.4.4:", 0), 0u)
        << named.out;
    Output seeded = run("ping -n 1 -w 100 8.8.4.4");
    EXPECT_EQ(seeded.exitCode, 0u);
    // The simulated reply has a fixed time and TTL, which allows an exact comparison, unlike the
    // real echoes below.
    EXPECT_EQ(seeded.out, "\r\nPinging 8.8.4.4 with 32 bytes of data:\r\nReply from 8.8.4.4: bytes=32 time=1ms TTL=64\r\n"
                          "\r\nPing statistics for 8.8.4.4:\r\n"
                          "    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n"
                          "Approximate round trip times in milli-seconds:\r\n"
                          "    Minimum = 1ms, Maximum = 1ms, Average = 1ms\r\n");

    // Placed after the simulated cases so that those still run without root rights; skipping
    // leaves the test at this point.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a real echo needs root here (raw socket)";
    Output loopback = run("ping -n 1 localhost");
    EXPECT_EQ(loopback.exitCode, 0u) << loopback.out;
    // A real round trip varies in time, so the text is checked up to the byte count only.
    EXPECT_NE(loopback.out.find("\r\nPinging localhost [127.0.0.1] with 32 bytes of data:\r\nReply from 127.0.0.1: bytes=32"),
              std::string::npos)
        << loopback.out;
}

namespace {

// The ICMP counter of the calling thread's network namespace.
long inEchos()
{
    // A thread that called unshare has a namespace of its own, while /proc/self would show that of
    // the main thread.
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names;
    std::string values;
    for (std::string line; std::getline(snmp, line);) {
        // The file gives two lines with this prefix, first the column names and then their values.
        // The colon and blank keep out the "IcmpMsg:" lines.
        if (!line.starts_with("Icmp: "))
            continue;
        (names.empty() ? names : values) = line;
    }
    std::istringstream nameWords(names);
    std::istringstream valueWords(values);
    // Both lines are walked in step. The prefix "Icmp:" is the first word of each, so names and
    // values stay aligned.
    for (std::string name, value; nameWords >> name && valueWords >> value;) {
        if (name == "InEchos")
            return std::stol(value);
    }
    return -1;
}

// Runs body on a thread of its own inside a fresh network namespace with
// loopback up; empty when it could be made, else why not.
std::string inNamespace(const std::function<void()>& body)
{
    std::string problem;
    // unshare moves only the thread that calls it. A thread of its own leaves the rest of the test
    // in the normal network, and programs started from the body inherit the new namespace.
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0 || shell("ip link set lo up") != 0) {
            problem = "cannot make a network namespace with loopback";
            return;
        }
        body();
    });
    // Joining before the return makes it correct for the body to fill variables of the caller by
    // reference.
    thread.join();
    return problem;
}

} // namespace

// Real echoes, printed as Windows prints them: the namespace's kernel
// answers each one.
TEST(StandinProgram, PingSendsRealEchoesAndPrintsWindowsStatistics)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    SimRootGuard root;
    Output pinged;
    long before = -1;
    long after = -1;
    std::string problem = inNamespace([&] {
        // Both counts are taken inside the namespace, where no other program's pings can add to
        // them.
        before = inEchos();
        pinged = run("ping -n 2 127.0.0.1");
        after = inEchos();
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    EXPECT_EQ(pinged.exitCode, 0u) << pinged.out;
    // On loopback each request sent also arrives, so two pings raise the incoming counter by two.
    // A simulated answer would leave it unchanged.
    EXPECT_EQ(after - before, 2) << "two real echoes";
    // Times are left open because they are measured: "time<1ms" and "time=3ms" both fit. The group
    // repeated twice demands exactly one reply line per request.
    std::regex expected("\r\nPinging 127\\.0\\.0\\.1 with 32 bytes of data:\r\n"
                        "(Reply from 127\\.0\\.0\\.1: bytes=32 time(<1|=[0-9]+)ms TTL=64\r\n){2}"
                        "\r\nPing statistics for 127\\.0\\.0\\.1:\r\n"
                        "    Packets: Sent = 2, Received = 2, Lost = 0 \\(0% loss\\),\r\n"
                        "Approximate round trip times in milli-seconds:\r\n"
                        "    Minimum = [0-9]+ms, Maximum = [0-9]+ms, Average = [0-9]+ms\r\n");
    EXPECT_TRUE(std::regex_match(pinged.out, expected)) << pinged.out;

    // With echoes ignored every request times out; an address no route
    // leads to fails to be sent at all.
    Output unanswered;
    Output unrouted;
    Output unreachable;
    // A second fresh namespace, because the settings and links made below would disturb the
    // ordinary pings above.
    problem = inNamespace([&] {
        if (shell("sysctl -q -w net.ipv4.icmp_echo_ignore_all=1") == 0)
            unanswered = run("ping -n 2 -w 200 127.0.0.1");
        unrouted = run("ping -n 1 198.18.9.2");
        // A neighbour that never answers: the kernel reports the host unreachable.
        if (shell("ip link add kyvu0 type veth peer name kyvu1 && ip link set kyvu0 up && ip link set kyvu1 up && "
                  "ip addr add 198.18.9.1/24 dev kyvu0 && "
                  "sysctl -q -w net.ipv4.neigh.kyvu0.mcast_solicit=1 net.ipv4.neigh.kyvu0.retrans_time_ms=100") == 0)
            unreachable = run("ping -n 1 198.18.9.2");
    });
    EXPECT_EQ(unreachable.exitCode, 0u) << "an unreachable report is a reply, as on Windows";
    EXPECT_EQ(unreachable.out, "\r\nPinging 198.18.9.2 with 32 bytes of data:\r\n"
                               "Reply from 198.18.9.1: Destination host unreachable.\r\n"
                               "\r\nPing statistics for 198.18.9.2:\r\n"
                               "    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n");
    EXPECT_EQ(unrouted.exitCode, 1u);
    // A packet that could not be sent is still counted as sent and lost, and its line differs from
    // that of a timeout.
    EXPECT_EQ(unrouted.out, "\r\nPinging 198.18.9.2 with 32 bytes of data:\r\nPING: transmit failed. General failure.\r\n"
                            "\r\nPing statistics for 198.18.9.2:\r\n"
                            "    Packets: Sent = 1, Received = 0, Lost = 1 (100% loss),\r\n");
    EXPECT_EQ(unanswered.exitCode, 1u) << unanswered.out;
    // Here the requests do leave, and with the kernel told to ignore them each runs into its 200
    // ms limit.
    EXPECT_EQ(unanswered.out, "\r\nPinging 127.0.0.1 with 32 bytes of data:\r\nRequest timed out.\r\nRequest timed out.\r\n"
                              "\r\nPing statistics for 127.0.0.1:\r\n"
                              "    Packets: Sent = 2, Received = 0, Lost = 2 (100% loss),\r\n");
}

// "-t" pings until ended, each line out as it comes; ended, it prints no
// statistics.
TEST(StandinProgram, PingUntilStoppedStreamsItsLines)
{
    SimRootGuard root;
    // Marked reachable before the start, so the endless ping has replies to print.
    kyv::platform::OutboundGuard::setReachable("8.8.4.4", true);
    ProcessLauncher::Options options;
    options.stdoutMode = ProcessLauncher::Stream::Pipe;
    ProcessLauncher::Started started;
    ASSERT_EQ(0u, ProcessLauncher::start("ping -t -w 1000 8.8.4.4", options, started));
    std::string out;
    char buffer[256];
    // A read may return part of a line or several lines, so the search runs over everything
    // gathered so far. Getting through the loop while ping still runs shows that its output is not
    // held back until the end.
    while (out.find("Reply from 8.8.4.4: bytes=32 time=1ms TTL=64\r\n") == std::string::npos) {
        ssize_t got = ::read(started.stdoutFd, buffer, sizeof buffer);
        // End of file or an error would otherwise keep this loop turning forever.
        ASSERT_GT(got, 0) << out;
        out.append(buffer, static_cast<size_t>(got));
    }
    EXPECT_EQ(out.substr(0, out.find("Reply")), "\r\nPinging 8.8.4.4 with 32 bytes of data:\r\n");
    auto journal = StandinCommands::journal("ping");
    ASSERT_EQ(journal.size(), 1u);
    // The entry exists from the start of the command and carries the still-active code until the
    // command ends.
    EXPECT_EQ(journal[0].exitCode, Process::kStillActive);
    // Terminating has to come before the drain, which waits for an end of file that a running ping
    // would not give.
    ASSERT_TRUE(started.process.terminate(1));
    out += drain(started.stdoutFd);
    EXPECT_EQ(out.find("statistics"), std::string::npos) << out;
}

TEST(StandinProgram, DnsServerCmdletsChangeTheServerAndRefuseWhatTheyDoNotKnow)
{
    using kyv::platform::DnsServerState;
    SimRootGuard root;
    ASSERT_EQ(DnsServerState::Outcome::Done, DnsServerState::addZone({"corp.example"}));
    // Three zones for the filter further down: an ordinary primary one, one marked as created
    // automatically, and a secondary one.
    ASSERT_EQ(DnsServerState::Outcome::Done, DnsServerState::addZone({"_msdcs.corp.example", "Primary", true}));
    ASSERT_EQ(DnsServerState::Outcome::Done, DnsServerState::addZone({"other.example", "Secondary"}));
    const std::string ps = "powershell.exe -NonInteractive ";

    EXPECT_EQ(0u, run(ps + "Add-DnsServerZoneScope -ZoneName 'corp.example' -Name 'KYV'").exitCode);
    // The same line again must fail, as the scope now exists, and the error must open with the
    // cmdlet's name.
    Output again = run(ps + "Add-DnsServerZoneScope -ZoneName 'corp.example' -Name 'KYV'");
    EXPECT_EQ(1u, again.exitCode);
    EXPECT_EQ(0u, again.err.rfind("Add-DnsServerZoneScope : ", 0)) << again.err;
    EXPECT_EQ(1u, run(ps + "Add-DnsServerZoneScope -ZoneName 'missing.example' -Name 'KYV'").exitCode);
    // A doubled quote inside a literal stands for one.
    EXPECT_EQ(0u, run(ps + "Add-DnsServerResourceRecord -ZoneName 'corp.example' -A -Name 'o''brien' -IPv4Address "
                           "'100.64.0.7' -ZoneScope 'KYV'")
                      .exitCode);
    // Asserted so that the index on the next line is valid.
    ASSERT_EQ(1u, DnsServerState::records().size());
    EXPECT_EQ("o'brien", DnsServerState::records()[0].owner);
    EXPECT_EQ(0u, run(ps + "Remove-DnsServerResourceRecord -ZoneName 'corp.example' -ZoneScope 'KYV' -Name 'o''brien' "
                           "-RRType 'A' -Force")
                      .exitCode);
    // The identical removal fails the second time because the record is gone, even with -Force.
    EXPECT_EQ(1u, run(ps + "Remove-DnsServerResourceRecord -ZoneName 'corp.example' -ZoneScope 'KYV' -Name 'o''brien' "
                           "-RRType 'A' -Force")
                      .exitCode);

    // Forms outside the catalogue fail loudly; other commands answer as before.
    for (const std::string& form : {ps + "Get-DnsServerZoneScope -ZoneName 'corp.example'",
                                    ps + "Add-DnsServerZoneScope -ZoneName 'corp.example' -Name 'KYV' -PassThru",
                                    ps + "Remove-DnsServerZoneScope -ZoneName 'corp.example' -Name 'KYV'",
                                    std::string("dnscmd /zoneprint corp.example"), std::string("dnscmd")}) {
        // The cmdlet names are partly known ones, so an extra switch such as -PassThru must be
        // refused instead of being ignored.
        Output refused = run(form);
        EXPECT_EQ(1u, refused.exitCode) << form;
        EXPECT_EQ("stand-in: unrecognised command\n", refused.err) << form;
    }
    EXPECT_EQ(0u, run(ps + "Get-Command Compress-Archive").exitCode);

    // Both conditions have to hold. The _msdcs zone fails the second and other.example the first,
    // which leaves corp.example.
    Output zones = run(ps + "Get-DnsServerZone | Where-Object { $_.ZoneType -eq 'Primary' -and $_.IsAutoCreated -eq 0 }");
    EXPECT_EQ(0u, zones.exitCode);
    EXPECT_NE(std::string::npos, zones.out.find("ZoneName")) << zones.out;
    EXPECT_NE(std::string::npos, zones.out.find("\r\n--------")) << zones.out;
    // The line break before the name and the blank after it pin the whole name, so the longer
    // _msdcs.corp.example could not satisfy this.
    EXPECT_NE(std::string::npos, zones.out.find("\r\ncorp.example ")) << zones.out;
    EXPECT_EQ(std::string::npos, zones.out.find("_msdcs")) << zones.out;
    EXPECT_EQ(std::string::npos, zones.out.find("other.example")) << zones.out;

    for (const char* data : {"100.64.0.7", "100.640.0.8", "192.168.1.20"})
        DnsServerState::addRecord({"corp.example", "", "ws1", "A", data});
    // Written in a long form on purpose. As text it does not match 'fd00::*'; shortened to fd00::1
    // it does, so the address has to be normalised before the comparison.
    DnsServerState::addRecord({"corp.example", "", "ws1", "AAAA", "fd00:0:0:0::1"});
    const std::string removal = ps + "Get-DnsServerResourceRecord -ZoneName 'corp.example' -Name 'ws1' | Where-Object "
                                     "{$_.RecordData.IPv4Address -Like '100.64.*.*' -or  $_.RecordData.IPv6Address "
                                     "-Like 'fd00::*' } | Remove-DnsServerResourceRecord -ZoneName 'corp.example' -force";
    EXPECT_EQ(0u, run(removal).exitCode);
    std::vector<std::string> data;
    for (const auto& record : DnsServerState::records())
        data.push_back(record.data);
    // The matching A record and the AAAA record are gone, and the other two keep their order.
    EXPECT_EQ((std::vector<std::string>{"100.640.0.8", "192.168.1.20"}), data);
    // When the first stage of the pipeline finds no record of that name, the whole command fails.
    EXPECT_EQ(1u, run(ps + "Get-DnsServerResourceRecord -ZoneName 'corp.example' -Name 'nobody' | Where-Object "
                           "{$_.RecordData.IPv4Address -Like '100.64.*.*' } | Remove-DnsServerResourceRecord -ZoneName "
                           "'corp.example' -force")
                      .exitCode);

    EXPECT_EQ(0u, run("dnscmd /clearcache").exitCode);
    EXPECT_EQ(0u, run("dnscmd /ClearCache").exitCode);
    EXPECT_EQ(0u, run("dnscmd /resetlistenaddresses").exitCode);
    // Both spellings of clearcache count, so the switch is read without regard to case.
    EXPECT_EQ(2u, DnsServerState::cacheClears());
    EXPECT_EQ(1u, DnsServerState::listenResets());
    // A separate process prints what the cmdlets and this test changed, so the state lives in the
    // root and not in one program's memory. The scope is still there because its removal was among
    // the refused forms.
    const std::string shown = runKyvsim({"dns", "show"});
    EXPECT_NE(std::string::npos, shown.find("scope corp.example KYV\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("record corp.example - ws1 A 192.168.1.20 3600\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("clearcache 2\nresetlistenaddresses 1\n")) << shown;
}
