/*
 * Tests how VTNetworking reads Windows ping output and how its pingCheck behaves. The parsing
 * tests feed hand-written text straight to the parsers; the pingCheck tests start a ping process
 * and look at the journal, the log and the process list afterwards. Timeout counting rests on
 * static state in VTNetworking, so the fixture resets it around each test and installs a clock
 * that moves only when a test changes s_now. The last test needs echoes to go unanswered and
 * arranges that in a network namespace of its own.
 */
#include "NetFixture.h"

#include "corelib/VTNetworking.h"
#include "corelib/VTProcess.h"
#include "platform/sim/StandinCommands.h"
#include "support/ConsoleLogCapture.h"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

using namespace kyv::platform;

namespace {

// The time fakeClock reports. It stands still until a test adds to it, so interval checks need no
// sleeping.
int64_t s_now = 0;
int64_t fakeClock()
{
    return s_now;
}

// Runs body on a thread of its own inside a fresh network namespace with
// loopback up; the namespace goes when the thread ends. Empty when it could
// be made, else why not.
std::string inNamespace(const std::function<void()>& body)
{
    std::string problem;
    std::thread thread([&] {
        // unshare moves just the calling thread, which is why a thread is made for it: the rest of
        // the test process keeps its network.
        if (::unshare(CLONE_NEWNET) != 0) {
            problem = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        // Loopback is down in a new namespace. The command inherits this thread's namespace, so
        // the host's own interface is not touched.
        if (std::system("ip link set lo up") != 0) {
            problem = "cannot bring loopback up";
            return;
        }
        body();
    });
    // The lambda writes problem through a reference, so it may be read only after the join.
    thread.join();
    return problem;
}

// Counts overlapping matches too, since the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
int count(const std::string& text, const std::string& part)
{
    int found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

} // namespace

class Ping : public NetTest {
protected:
    void SetUp() override
    {
        // Zero stands for no earlier check. Taken as a real time against a clock of 1000000, it
        // would put the first timeout far past the interval and make it count.
        VTNetworking::lastTimeoutTime = 0;
        s_now = 1000000;
        VTNetworking::setPingClock(fakeClock);
    }
    void TearDown() override
    {
        // Both settings outlive the fixture object, so a later test in the same process would
        // otherwise run on the stopped clock.
        VTNetworking::setPingClock(nullptr);
        VTNetworking::lastTimeoutTime = 0;
    }
};

TEST_F(Ping, SuccessLinesAreRepliesWithBytesInAnyCase)
{
    // A success needs both "Reply from" and "bytes=": the unreachable report has just the first,
    // "bytes=32:" just the second.
    struct Case {
        std::string output;
        bool success;
    } cases[] = {
        {"\r\nPinging 10.0.0.1 with 32 bytes of data:\r\nReply from 10.0.0.1: bytes=32 time=3ms TTL=64\r\n", true},
        {"REPLY FROM 10.0.0.1: BYTES=32 TIME=3MS TTL=64\r\n", true},
        {"rEpLy FrOm 10.0.0.1: ByTeS=32 time<1ms TTL=64\r\n", true},
        {"Reply from 10.0.0.1: Destination host unreachable.\r\n", false},
        {"Request timed out.\r\n", false},
        {"Reply from 10.0.0.1: size=32 time=3ms\r\n", false},
        {"bytes=32:", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VTNetworking::checkPingOutputForSuccess(c.output), c.success) << c.output;
}

TEST_F(Ping, LatencyJitterAndLossFromWindowsOutput)
{
    // In the first case the latencies 10, 20, 20, 30 average 20, their steps 10, 0, 10 give a
    // jitter of 20 / 3, and one timeout among five answers is 20 percent lost. "time<1ms" counts
    // as 0, so 0 and 4 give jitter 4 and average 2. A single latency has no step, hence jitter 0.
    struct Case {
        std::string output;
        double jitter;
        int percentLost;
        int average;
        int errorLines;
    } cases[] = {
        {"\r\nPinging 10.0.0.1 with 32 bytes of data:\r\n"
         "Reply from 10.0.0.1: bytes=32 time=10ms TTL=117\r\n"
         "Reply from 10.0.0.1: bytes=32 time=20ms TTL=117\r\n"
         "Request timed out.\r\n"
         "Reply from 10.0.0.1: bytes=32 time=20ms TTL=117\r\n"
         "Reply from 10.0.0.1: bytes=32 time=30ms TTL=117\r\n",
         20.0 / 3, 20, 20, 0},
        {"Reply from 127.0.0.1: bytes=32 time<1ms TTL=64\r\nReply from 127.0.0.1: bytes=32 time=4ms TTL=64\r\n", 4, 0, 2, 0},
        {"Reply from 10.0.0.1: bytes=32 time=23ms TTL=117\r\n", 0, 0, 23, 0},
        // The statistics line's "=" stand alone: no latency, one Error line
        // for each after the first.
        {"Reply from 10.0.0.1: bytes=32 time=12ms TTL=117\r\n    Minimum = 12ms, Maximum = 13ms, Average = 12ms\r\n", 0, 0, 12, 2},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a value the parser leaves unwritten shows up as a mismatch.
        double jitter = -1;
        int lost = -1;
        int average = -1;
        ConsoleLogCapture log;
        VTNetworking::getPingLatency(c.output, jitter, lost, average);
        EXPECT_NEAR(jitter, c.jitter, 0.01) << c.output;
        EXPECT_EQ(lost, c.percentLost) << c.output;
        EXPECT_EQ(average, c.average) << c.output;
        EXPECT_EQ(count(log.text(), "Got time= or equivalent with nothing after ="), c.errorLines) << c.output;
    }

    // With no latency found, the three results keep the caller's values. The log tells empty
    // output from output without a time, and quotes the text only when there is some.
    for (const std::string& output : {std::string("Request timed out.\r\nRequest timed out.\r\n"), std::string()}) {
        double jitter = -1;
        int lost = -1;
        int average = -1;
        ConsoleLogCapture log;
        VTNetworking::getPingLatency(output, jitter, lost, average);
        EXPECT_EQ(jitter, -1);
        EXPECT_EQ(lost, -1);
        EXPECT_EQ(average, -1);
        EXPECT_TRUE(log.contains(output.empty() ? "Ping didn't produce any output, leaving latency as -1 invalid value"
                                                : "Less than 1 latency found in ping output, leaving latency as -1 invalid value"));
        EXPECT_EQ(log.contains("Here's the ping output we looked for latency (time= or time<) from: "), !output.empty());
    }
}

TEST_F(Ping, TimeoutsCountOncePerIntervalAndRepliesClearTheCount)
{
    const std::string timedOut = "Request timed out.\r\n";
    int timeouts = 0;
    // The first call starts the clock: nothing counts in its second.
    EXPECT_FALSE(VTNetworking::checkPingOutputForTimeout(timedOut + timedOut, 3, timeouts, 5));
    EXPECT_EQ(timeouts, 0);
    // Exactly 5 after the last time is not yet past the interval; one more is.
    s_now += 5;
    EXPECT_FALSE(VTNetworking::checkPingOutputForTimeout(timedOut, 3, timeouts, 5));
    EXPECT_EQ(timeouts, 0) << "the interval must have passed strictly";
    s_now += 1;
    EXPECT_FALSE(VTNetworking::checkPingOutputForTimeout(timedOut + timedOut, 3, timeouts, 5));
    EXPECT_EQ(timeouts, 1) << "one per interval, however many lines";

    // Lines that never count: ping's opening and transmit-failure lines, blanks.
    s_now += 6;
    EXPECT_FALSE(VTNetworking::checkPingOutputForTimeout(
        "\r\nPinging 10.0.0.1 with 32 bytes of data:\r\nPING: transmit failed. General failure.\r\n \t\r\n", 3, timeouts, 5));
    // Nothing counted, so the interval is still spent and the next call can count without moving
    // the clock.
    EXPECT_EQ(timeouts, 1);
    // An unreachable report has ":" but no "=": it counts.
    EXPECT_FALSE(VTNetworking::checkPingOutputForTimeout("Reply from 10.0.0.1: Destination host unreachable.\r\n", 3, timeouts, 5));
    EXPECT_EQ(timeouts, 2);

    {
        ConsoleLogCapture log;
        EXPECT_FALSE(VTNetworking::checkPingOutputForTimeout("Reply from 10.0.0.1: bytes=32 time=3ms TTL=64\r\n", 3, timeouts, 5));
        // The clock has not moved since the last count: a reply clears at once, whatever the
        // interval.
        EXPECT_EQ(timeouts, 0);
        EXPECT_TRUE(log.contains("checkPingOutputForTimeout: Got line with = and : clearing timeout count to 0"));
    }
    timeouts = 1;
    {
        ConsoleLogCapture log;
        VTNetworking::checkPingOutputForTimeout("Reply from 10.0.0.1: bytes=32 time=3ms TTL=64\r\n", 3, timeouts, 5);
        EXPECT_EQ(timeouts, 0);
        EXPECT_FALSE(log.contains("clearing timeout count")) << "a count of 1 clears without the message";
    }

    // Starts one short of the limit of 3, with the interval past, so that a single timeout line
    // reaches it.
    timeouts = 2;
    s_now += 6;
    ConsoleLogCapture log;
    EXPECT_TRUE(VTNetworking::checkPingOutputForTimeout(timedOut, 3, timeouts, 5));
    EXPECT_EQ(timeouts, 3);
    EXPECT_TRUE(log.contains("checkPingOutputForTimeout: FAIL max timeout count"));
    // The count passed in is still 3, yet empty output reports no failure.
    EXPECT_FALSE(VTNetworking::checkPingOutputForTimeout("", 3, timeouts, 5));
}

TEST_F(Ping, CheckAnswersForLoopbackAndRefusesHostsThatAreNoAddressOrName)
{
    {
        ConsoleLogCapture log;
        EXPECT_TRUE(VTNetworking::pingCheck("127.0.0.1", 3)) << log.text();
    }
    auto journal = StandinCommands::journal("ping");
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].commandLine, "ping -t -w 1000 127.0.0.1");
    EXPECT_EQ(VTProcess::getProcessId("ping.exe"), 0u) << "ping is ended with the check";

    // Each would alter the command line if pasted in: extra arguments, a closing quote, an option
    // in place of the host, or no host at all.
    for (const char* host : {"127.0.0.1 -n 1", "8.8.8.8\"&calc", "-t", ""}) {
        ConsoleLogCapture log;
        EXPECT_FALSE(VTNetworking::pingCheck(host, 3));
        EXPECT_TRUE(log.contains(std::string("pingCheck: not an IPv4 address or host name, not pinging: ") + host)) << host;
    }
    EXPECT_EQ(StandinCommands::journal("ping").size(), 1u) << "no refused host reaches a command line";

    // No checks at all: ping is started and stopped at once.
    EXPECT_FALSE(VTNetworking::pingCheck("127.0.0.1", 0));
    EXPECT_EQ(VTProcess::getProcessId("ping.exe"), 0u);
}

TEST_F(Ping, CheckFailsAfterItsCyclesWhenEchoesGoUnanswered)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    // Starts true so that a body that stops before pingCheck has answered fails the test.
    bool answered = true;
    std::string text;
    std::string problem = inNamespace([&] {
        // The setting belongs to the network namespace, so the host goes on answering echoes. A
        // failed ASSERT here leaves only the lambda, not the test.
        ASSERT_EQ(std::system("sysctl -q -w net.ipv4.icmp_echo_ignore_all=1"), 0);
        ConsoleLogCapture log;
        answered = VTNetworking::pingCheck("127.0.0.1", 3);
        text = log.text();
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    EXPECT_FALSE(answered);
    EXPECT_NE(text.find("pingCheck: Checking ping output for timeout t: 2"), std::string::npos) << text;
    EXPECT_EQ(text.find("pingCheck: Checking ping output for timeout t: 3"), std::string::npos) << text;
    EXPECT_NE(text.find("checkPingOutputForSuccess: fail: request timed out."), std::string::npos) << text;
    EXPECT_EQ(VTProcess::getProcessId("ping.exe"), 0u);
}
