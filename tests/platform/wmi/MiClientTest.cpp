/*
 * Checks the simulated DNS server through two interfaces: WQL queries made with MiClient, and
 * record deletion with DnsModifyRecordsInSet_A. The fixture fills DnsServerState with two zones,
 * one extra zone scope and six records, and both interfaces work on that shared state. The helper
 * query() walks a whole session from initialize to closeApplication and returns the result code
 * with the names found. Other tests set a fault, watch the chosen step fail with the given code,
 * and clear it again.
 */
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include "platform/dnsserver/DnsApi.h"
#include "platform/dnsserver/DnsServerState.h"
#include "platform/wmi/MiClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace {

using namespace kyv::platform;

// Holds the names read before a failure as well, so a non-zero result can come with a partly
// filled list.
struct Answer {
    uint32_t result = 0;
    std::vector<std::string> owners;
};

// Every instance of a query, by owner name (or zone name).
Answer query(const std::string& wmiNamespace, const std::string& wql)
{
    MiClient::Application application;
    MiClient::Session session;
    EXPECT_EQ(0u, MiClient::initialize(application));
    EXPECT_EQ(0u, MiClient::newSession(application, session));
    MiClient::Operation operation;
    Answer answer;
    answer.result = MiClient::queryInstances(session, wmiNamespace, "WQL", wql, operation);
    // A failed query skips the loop. Otherwise it reads until a call fails, gives no instance, or
    // reports that no more follow; the instance that comes with that last report is still added.
    for (bool more = true; answer.result == 0 && more;) {
        const MiClient::Instance* instance = nullptr;
        answer.result = MiClient::getInstance(operation, instance, more);
        if (!instance)
            break;
        MiClient::Value value;
        // Records carry OwnerName and zones carry Name, so the second lookup serves the zone
        // query.
        if (MiClient::getElement(*instance, "OwnerName", value) != 0)
            MiClient::getElement(*instance, "Name", value);
        answer.owners.push_back(std::get<std::string>(value));
    }
    // The handles are closed in the reverse order of their opening, and each close has to succeed
    // even after the query itself has failed.
    EXPECT_EQ(0u, MiClient::closeOperation(operation));
    EXPECT_EQ(0u, MiClient::closeSession(session));
    EXPECT_EQ(0u, MiClient::closeApplication(application));
    return answer;
}

class MiClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The zones come first, because the scope and the records below refer to them by name.
        DnsServerState::addZone({"corp.example"});
        DnsServerState::addZone({"lab.example"});
        DnsServerState::addZoneScope("corp.example", "KYV");
        for (const DnsServerState::Record& record : std::vector<DnsServerState::Record>{
                 {"corp.example", "", "ws1", "A", "100.64.0.7", 1200},
                 {"corp.example", "KYV", "ws1", "A", "100.64.0.9"},
                 {"corp.example", "", "a\\b", "A", "100.64.0.8"},
                 {"corp.example", "", "ws1", "AAAA", "fd00::1"},
                 {"lab.example", "", "ws1", "A", "192.0.2.9"},
                 {"lab.example", "", "ws2", "A", "192.0.2.10"}})
            ASSERT_EQ(DnsServerState::Outcome::Done, DnsServerState::addRecord(record));
    }
    // As a member it is constructed before SetUp runs, so the zones and records land under its
    // root, and it lasts until the test is over.
    SimRootGuard root;
};

TEST_F(MiClientTest, TheDnsProviderAnswersZonesAndTheOwnersRecordsOfTheDefaultScopes)
{
    EXPECT_EQ((std::vector<std::string>{"corp.example", "lab.example"}),
              query("Root\\MicrosoftDNS", "select * from MicrosoftDNS_Zone").owners);
    // Namespace, keywords and owner names match in any case, and the answer uses the stored
    // spelling. The order is that of the records and not of the conditions, so a\b comes second
    // though it is asked for last. The query text holds two backslashes for the one in the name,
    // and ws1.corp.example appears once because its KYV record is left out.
    EXPECT_EQ((std::vector<std::string>{"ws1.corp.example", "a\\b.corp.example", "ws1.lab.example"}),
              query("root\\microsoftdns", "SELECT * FROM MicrosoftDNS_AType where OwnerName = \"ws1.corp.example\" or "
                                          "OwnerName = \"WS1.lab.example\" or OwnerName = \"a\\\\b.corp.example\"")
                  .owners);
    EXPECT_EQ(std::vector<std::string>{"ws1.corp.example"},
              query("Root\\MicrosoftDNS", "select * from MicrosoftDNS_AAAAType where OwnerName = \"ws1.corp.example\"")
                  .owners);
    // The refused queries are an empty condition, a value without quotes, an unclosed quote, a
    // class the provider does not answer and a statement other than select.
    const std::pair<const char*, uint32_t> refused[] = {
        {"select * from MicrosoftDNS_Zone where", MiClient::MI_RESULT_INVALID_QUERY},
        {"select * from MicrosoftDNS_AType where OwnerName = ws1", MiClient::MI_RESULT_INVALID_QUERY},
        {"select * from MicrosoftDNS_AType where OwnerName = \"ws1.corp.example", MiClient::MI_RESULT_INVALID_QUERY},
        {"select * from MicrosoftDNS_MXType", MiClient::MI_RESULT_INVALID_CLASS},
        {"delete from MicrosoftDNS_AType", MiClient::MI_RESULT_INVALID_QUERY},
    };
    for (const auto& [wql, result] : refused)
        EXPECT_EQ(result, query("Root\\MicrosoftDNS", wql).result) << wql;
    EXPECT_EQ(MiClient::MI_RESULT_INVALID_NAMESPACE, query("ROOT\\CIMV2", "select * from MicrosoftDNS_Zone").result);
}

TEST_F(MiClientTest, AFaultFailsItsStepUntilCleared)
{
    int status = -1;
    runKyvsim({"dns", "fault", "mi", "getinstance", "6"}, &status);
    ASSERT_EQ(0, status);
    // The number given to the command comes back unchanged as the result of the failing step.
    EXPECT_EQ(6u, query("Root\\MicrosoftDNS", "select * from MicrosoftDNS_Zone").result);
    runKyvsim({"dns", "fault", "clear"}, &status);
    EXPECT_EQ(0u, query("Root\\MicrosoftDNS", "select * from MicrosoftDNS_Zone").result);

    MiClient::setFault(MiClient::Step::Initialize, 2);
    MiClient::Application application;
    EXPECT_EQ(2u, MiClient::initialize(application));
    MiClient::Session session;
    // The application was never initialised because of the fault, so a session cannot be opened on
    // it.
    EXPECT_EQ(MiClient::MI_RESULT_INVALID_PARAMETER, MiClient::newSession(application, session));
    MiClient::clearFaults();
}

TEST_F(MiClientTest, DnsModifyRecordsInSetDeletesTheDefaultScopesRecordByValue)
{
    DnsApi::Record record;
    // The full name in another case still has to find the record stored as ws1 in corp.example.
    record.name = "WS1.corp.example";
    record.type = DnsApi::DNS_TYPE_AAAA;
    record.dataLength = 16;
    // This long spelling and the stored fd00::1 give the same 16 bytes, so the match has to be on
    // the address and not on its text.
    ASSERT_EQ(1, inet_pton(AF_INET6, "fd00:0:0:0:0:0:0:1", record.address.data()));
    EXPECT_EQ(0, DnsApi::DnsModifyRecordsInSet_A(nullptr, &record, 0));
    // The first call removed the record, so the same deletion now finds nothing.
    EXPECT_EQ(DnsApi::DNS_ERROR_RECORD_DOES_NOT_EXIST, DnsApi::DnsModifyRecordsInSet_A(nullptr, &record, 0));

    record.type = DnsApi::DNS_TYPE_A;
    // An IPv4 address fills only the first 4 bytes of the buffer that held the IPv6 one, so the
    // length has to change with the type.
    record.dataLength = 4;
    ASSERT_EQ(1, inet_pton(AF_INET, "100.64.0.9", record.address.data()));
    // That address is in the zone scope KYV only.
    EXPECT_EQ(DnsApi::DNS_ERROR_RECORD_DOES_NOT_EXIST, DnsApi::DnsModifyRecordsInSet_A(nullptr, &record, 0));
    record.name = "ws1.nowhere.example";
    EXPECT_EQ(DnsApi::DNS_ERROR_ZONE_DOES_NOT_EXIST, DnsApi::DnsModifyRecordsInSet_A(nullptr, &record, 0));
    // The same record passed as the first argument, with none to delete, is refused.
    EXPECT_EQ(DnsApi::ERROR_INVALID_PARAMETER, DnsApi::DnsModifyRecordsInSet_A(&record, nullptr, 0));

    record.name = "ws1.lab.example";
    ASSERT_EQ(1, inet_pton(AF_INET, "192.0.2.9", record.address.data()));
    DnsApi::setFault(9002);
    // The fault has to stop the call before it changes anything, since the same deletion succeeds
    // once the fault is cleared.
    EXPECT_EQ(9002, DnsApi::DnsModifyRecordsInSet_A(nullptr, &record, 0));
    DnsApi::clearFault();
    EXPECT_EQ(0, DnsApi::DnsModifyRecordsInSet_A(nullptr, &record, 0));
    // Six records were added, and two deletions succeeded: the AAAA record of corp.example and the
    // A record of ws1.lab.example.
    EXPECT_EQ(4u, DnsServerState::records().size());
}

} // namespace
