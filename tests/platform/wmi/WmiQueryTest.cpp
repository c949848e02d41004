/*
 * Checks the WMI query layer against the simulated host: the rows of a process query, the code
 * each failing step returns, and the need for COM on the calling thread. The fixture initializes
 * COM around its tests, which then call locator, connect and query and compare the returned codes.
 * kyvsim works on the same simulated state from outside the test process, so it can list the same
 * view or plant a fault that the in-process calls then report.
 */
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/system/Com.h"
#include "platform/wmi/WmiQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using kyv::platform::Com;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;
using kyv::platform::WmiQuery;

namespace {

const char* const kProcesses = "SELECT ProcessId,CommandLine,ExecutablePath FROM Win32_Process";

class WmiQueryTest : public testing::Test {
protected:
    void SetUp() override { Com::initialize(Com::Apartment::Multithreaded); }
    void TearDown() override { Com::uninitialize(); }

    // Built before SetUp and destroyed after TearDown, so COM starts and ends while the simulated
    // root still exists.
    SimRootGuard root;
};

// A program started through the launcher shows with its Windows command
// line and image; every row has its id.
TEST_F(WmiQueryTest, TheProcessViewListsIdCommandLineAndImage)
{
    ProcessLauncher::Options options;
    ProcessLauncher::Started ping;
    // With -t ping runs until it is stopped, so it is still listed when the query comes.
    ASSERT_EQ(ProcessLauncher::start("ping -t 127.0.0.1", options, ping), 0u);
    ASSERT_EQ(WmiQuery::createLocator(), WmiQuery::kOk);
    ASSERT_EQ(WmiQuery::connect("root\\cimv2"), WmiQuery::kOk);
    std::vector<WmiQuery::Row> rows;
    // Keyword case and the double space differ from kProcesses, and connect spelled the namespace
    // in lower case; neither may matter.
    ASSERT_EQ(WmiQuery::query("ROOT\\CIMV2", "select ProcessId, CommandLine,  ExecutablePath from Win32_Process", rows),
              WmiQuery::kOk);
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const WmiQuery::Row& row) {
        return row.at("ProcessId") == std::to_string(ping.process.id());
    });
    ASSERT_NE(found, rows.end());
    EXPECT_EQ(found->at("CommandLine"), "ping -t 127.0.0.1");
    std::string image = found->at("ExecutablePath").value_or("");
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(image.begin(), image.end(), image.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(image, "c:\\windows\\system32\\ping.exe");
    for (const auto& row : rows)
        EXPECT_TRUE(row.at("ProcessId").has_value());

    // kyvsim shows the same view.
    int status = -1;
    const std::string listed = runKyvsim({"wmi", "query", "ROOT\\CIMV2", kProcesses}, &status);
    EXPECT_EQ(status, 0);
    // The closing tab pins the end of the value, so a longer command line would not match.
    EXPECT_NE(listed.find("CommandLine=ping -t 127.0.0.1\t"), std::string::npos) << listed;
    ping.process.terminate(1);
    ping.process.wait(-1);
}

TEST_F(WmiQueryTest, UnknownNamespacesAndQueriesAndFaultsFailTheirStep)
{
    std::vector<WmiQuery::Row> rows;
    EXPECT_EQ(WmiQuery::connect("ROOT\\MicrosoftDNS"), WmiQuery::kInvalidNamespace);
    EXPECT_EQ(WmiQuery::query("ROOT\\CIMV2", "SELECT Name FROM Win32_Service", rows), WmiQuery::kInvalidQuery);

    // The casts turn codes with the top bit set into negative numbers: 0x80040154 is -2147221164
    // here, while kyvsim is given the unsigned form 2147746132.
    const struct {
        const char* step;
        int32_t code;
    } faults[] = {{"locator", static_cast<int32_t>(0x80040154u)},
                  {"connect", static_cast<int32_t>(0x80041003u)},
                  {"query", static_cast<int32_t>(0x80041001u)}};
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.step);
        int status = -1;
        runKyvsim({"wmi", "fault", fault.step, std::to_string(static_cast<uint32_t>(fault.code))}, &status);
        ASSERT_EQ(status, 0);
        const int32_t got = std::string(fault.step) == "locator" ? WmiQuery::createLocator()
            : std::string(fault.step) == "connect"               ? WmiQuery::connect("ROOT\\CIMV2")
                                                                 : WmiQuery::query("ROOT\\CIMV2", kProcesses, rows);
        EXPECT_EQ(got, fault.code);
        // Cleared in each round, so the next step meets only its own fault and the calls after the
        // loop succeed.
        runKyvsim({"wmi", "fault", "clear"}, &status);
    }
    EXPECT_EQ(WmiQuery::createLocator(), WmiQuery::kOk);
    EXPECT_EQ(WmiQuery::query("ROOT\\CIMV2", kProcesses, rows), WmiQuery::kOk);
}

// A plain TEST without the fixture, so nothing has initialized COM on this thread.
TEST(WmiQueryWithoutCom, TheLocatorNeedsComOnTheThread)
{
    SimRootGuard root;
    EXPECT_EQ(WmiQuery::createLocator(), Com::CO_E_NOTINITIALIZED_CODE);
}

} // namespace
