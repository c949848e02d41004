/*
 * Removes a host's DNS records that point into the product's address ranges, working through the
 * management interface of the DNS server. A pass first lists the server's zones and builds a WQL
 * condition with one owner name per zone, then runs it against the A and the AAAA records and
 * deletes each match through the DNS API. One manager owns the session, while the application
 * handle is shared at file level. The condition is cached per host name, and failures are counted
 * along the pass to decide its result.
 */
#include "core/protection/MIManagedManager.h"

#include "common/KYVLogger.h"
#include "core/protection/ProductTunnelRanges.h"
#include "platform/dnsserver/DnsApi.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace {
using kyv::platform::DnsApi;
using kyv::platform::MiClient;

// Opened by the manager's constructor and closed by its destructor, so it must not outlive or be
// shared beyond the one instance in s_manager.
MiClient::Application s_application;
std::unique_ptr<MIManagedManager> s_manager;
// Null selects the system time; a clock set here replaces it for the cache age.
std::atomic<MIManagedManager::Clock> s_clock{nullptr};

constexpr int64_t kClauseSeconds = 3600;
constexpr const char* kNamespace = "Root\\MicrosoftDNS";

int64_t now()
{
    const MIManagedManager::Clock clock = s_clock.load();
    return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

std::string code(uint32_t result)
{
    return std::to_string(result);
}

// A WQL string literal: a double quote or backslash is escaped.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Built once, on the first call, so later changes to the product ranges are not picked up. The
// entries carry no closing dot; the comparison adds it.
const std::vector<std::string>& rangePrefixes()
{
    static const std::vector<std::string> prefixes = [] {
        std::vector<std::string> out{"192.0.0", "198.51.100", "192.0.2", "192.88.99", "203.0.113"};
        for (const std::string& prefix : productTunnelRanges().ipv4)
            out.push_back(prefix);
        for (int octet = 64; octet <= 127; ++octet)
            out.push_back("100." + std::to_string(octet));
        return out;
    }();
    return prefixes;
}

// Reads one property as text. On false, result holds the code to log and out keeps its former
// value.
bool text(const MiClient::Instance& instance, const char* name, std::string& out, uint32_t& result)
{
    MiClient::Value value;
    result = MiClient::getElement(instance, name, value);
    if (result != MiClient::MI_RESULT_OK)
        return false;
    // A null or non-text property cannot be read as the text it should be.
    if (!std::holds_alternative<std::string>(value)) {
        result = MiClient::MI_RESULT_FAILED;
        return false;
    }
    out = std::get<std::string>(value);
    return true;
}

} // namespace

// Creates the manager on first use. One whose initialisation failed is kept too and is not retried
// until destroyInstance has run. The pointer stays owned by s_manager and is invalid after that
// call.
MIManagedManager* MIManagedManager::instance()
{
    if (!s_manager)
        s_manager.reset(new MIManagedManager());
    return s_manager.get();
}

void MIManagedManager::destroyInstance()
{
    // Moved out first, so s_manager is already empty while the destructor runs and the next
    // instance() builds a new manager.
    std::unique_ptr<MIManagedManager> manager = std::move(s_manager);
    manager.reset();
}

void MIManagedManager::setClock(Clock clock)
{
    s_clock = clock;
}

MIManagedManager::MIManagedManager()
{
    if (uint32_t result = MiClient::initialize(s_application)) {
        KYV_LOG(LOG_ERROR, "MI_Application_Initialize failed. MI_RESULT: " + code(result));
        return;
    }
    if (uint32_t result = MiClient::newSession(s_application, m_session)) {
        KYV_LOG(LOG_ERROR, "MI_Application_NewSession failed. MI_RESULT: " + code(result));
        return;
    }
    // Set only when both the application and the session are open; the removal and the destructor
    // rely on it.
    m_initialized = true;
}

MIManagedManager::~MIManagedManager()
{
    if (!m_initialized)
        return;
    // The session was created from the application, so it has to be closed first.
    if (uint32_t result = MiClient::closeSession(m_session))
        KYV_LOG(LOG_ERROR, "MI_Session_Close failed. MI_Result: " + code(result));
    if (uint32_t result = MiClient::closeApplication(s_application))
        KYV_LOG(LOG_ERROR, "MI_Application_Close failed. MI_RESULT: " + code(result));
}

bool MIManagedManager::isInOurIpRange(const std::string& address)
{
    // A prefix counts up to its closing dot, so "192.0.2" does not take in 192.0.25.9.
    for (const std::string& prefix : rangePrefixes()) {
        if (address.compare(0, prefix.size() + 1, prefix + ".") == 0)
            return true;
    }
    // This is a match on text as well, so it depends on the record spelling the prefix the same
    // way.
    const std::string ipv6 = productTunnelRanges().ipv6 + ":";
    return address.compare(0, ipv6.size(), ipv6) == 0;
}

// Joins the host name with each zone name. For host pc1 and the zones corp.local and lab.local the
// result is where OwnerName = "pc1.corp.local" or OwnerName = "pc1.lab.local". A server without
// zones gives an empty string, which the caller must not pass to a query.
std::string MIManagedManager::getZonesClause(const std::string& hostName)
{
    // A condition stored at second 1000 is served up to 4599 and fetched again from 4600 on;
    // another host name forces a fetch at any age.
    if (now() - m_clauseTime.load() < kClauseSeconds && hostName == m_cachedHostName)
        return m_cachedClause;
    KYV_LOG(LOG_INFO, "Getting zones list");
    std::string clause;
    int zones = 0;
    MiClient::Operation operation;
    MiClient::queryInstances(m_session, kNamespace, "WQL", "select * from MicrosoftDNS_Zone", operation);
    for (;;) {
        const MiClient::Instance* instance = nullptr;
        bool more = false;
        if (uint32_t result = MiClient::getInstance(operation, instance, more)) {
            KYV_LOG(LOG_ERROR, "MI_Operation_GetInstance failed. MI_RESULT: " + code(result));
            break;
        }
        // A null instance without an error code means the results have run out, as with an empty
        // result set.
        if (!instance)
            break;
        std::string name;
        uint32_t result = 0;
        if (!text(*instance, "Name", name, result)) {
            KYV_LOG(LOG_WARN, "MI_Instance_GetElement failed. MI_RESULT: " + code(result));
            break;
        }
        KYV_LOG(LOG_DEBUG, "Found zone: " + name + " adding to where clause");
        clause += (zones == 0 ? "where OwnerName = " : " or OwnerName = ") + quoted(hostName + "." + name);
        ++zones;
        if (!more)
            break;
    }
    if (uint32_t result = MiClient::closeOperation(operation))
        KYV_LOG(LOG_WARN, "MI_Operation_Close failed. MI_RESULT: " + code(result));
    KYV_LOG(LOG_INFO, "Done getting zones, found " + std::to_string(zones));
    m_clauseTime.exchange(now());
    m_cachedHostName = hostName;
    m_cachedClause = clause;
    return clause;
}

// Walks the records of one type that meet the condition and deletes those in range. Problems met
// on the way are added to failures; the return value only tells whether the query could be closed.
bool MIManagedManager::scan(const std::string& type, const std::string& clause, int& failures)
{
    const bool a = type == "A";
    MiClient::Operation operation;
    MiClient::queryInstances(m_session, kNamespace, "WQL",
                             std::string(a ? "select * from MicrosoftDNS_AType " : "select * from MicrosoftDNS_AAAAType ") +
                                 clause,
                             operation);
    for (;;) {
        const MiClient::Instance* instance = nullptr;
        bool more = false;
        if (uint32_t result = MiClient::getInstance(operation, instance, more)) {
            KYV_LOG(LOG_ERROR, "MI_Operation_GetInstance failed. MI_RESULT: " + code(result));
            ++failures;
            break;
        }
        if (!instance)
            break;
        std::string domain;
        std::string data;
        std::string owner;
        uint32_t result = 0;
        // The checks stop at the first property that cannot be read, so result still holds that
        // property's code when it is logged.
        if (!text(*instance, "DomainName", domain, result) || !text(*instance, "RecordData", data, result) ||
            !text(*instance, "OwnerName", owner, result)) {
            KYV_LOG(LOG_WARN, "MI_Instance_GetElement failed. MI_RESULT: " + code(result));
            ++failures;
            break;
        }
        // Records of the same host outside the ranges, such as its ordinary LAN address, are left
        // alone.
        if (isInOurIpRange(data)) {
            DnsApi::Record record;
            bool converted = true;
            if (a) {
                const in_addr_t address = inet_addr(data.c_str());
                std::memcpy(record.address.data(), &address, 4);
                KYV_LOG(LOG_DEBUG, "Found A Record with matching ip in domain: " + domain + " Record Data: " + data + " Owner Name: " + owner);
            } else if (inet_pton(AF_INET6, data.c_str(), record.address.data()) != 1) {
                KYV_LOG(LOG_WARN, "Unable to get ipv6 address bytes from address: " + data);
                ++failures;
                converted = false;
            } else {
                KYV_LOG(LOG_DEBUG, "Found AAAA Record with matching ip in domain: " + domain + " Record Data: " + data + " Owner Name: " + owner);
            }
            if (converted) {
                MiClient::Value ttl;
                result = MiClient::getElement(*instance, "TTL", ttl);
                // Checked here because std::get below would throw on a TTL of another type.
                if (result == MiClient::MI_RESULT_OK && !std::holds_alternative<uint32_t>(ttl))
                    result = MiClient::MI_RESULT_FAILED;
                if (result != MiClient::MI_RESULT_OK) {
                    KYV_LOG(LOG_WARN, "MI_Instance_GetElement failed. MI_RESULT: " + code(result));
                    ++failures;
                    break;
                }
                record.name = owner;
                record.type = a ? DnsApi::DNS_TYPE_A : DnsApi::DNS_TYPE_AAAA;
                record.dataLength = a ? 4 : 16;
                record.flags = record.type;
                record.ttl = std::get<uint32_t>(ttl);
                // The first argument is the list of records to add; with null there the call only
                // deletes. The record must therefore carry the owner name, type and data of the
                // existing entry.
                const int32_t status = DnsApi::DnsModifyRecordsInSet_A(nullptr, &record, 0);
                KYV_LOG(LOG_INFO, std::string(a ? "Tried to delete A Records with ip " : "Tried to delete AAAA Records with ip ") + data + " by domain DNS_STATUS result: " + std::to_string(status));
                if (status != 0)
                    ++failures;
            }
        }
        if (!more)
            break;
    }
    // Every way out of the loop is a break, so the operation is closed after an error too.
    const uint32_t closed = MiClient::closeOperation(operation);
    if (closed)
        KYV_LOG(LOG_WARN, "MI_Operation_Close failed. MI_RESULT: " + code(closed));
    return closed == 0;
}

// Answers true only when no failure was counted, which includes the case that nothing matched.
// Failures among the A records do not keep the AAAA records from being scanned.
bool MIManagedManager::removeARecords(const std::string& hostName)
{
    if (!m_initialized) {
        KYV_LOG(LOG_ERROR, "Unable to attempt dns operations because managed object is uninitialized. See previous error "
                           "messages");
        return false;
    }
    const std::string clause = getZonesClause(hostName);
    KYV_LOG(LOG_INFO, "Removing A and AAAA Records for name " + hostName + " if they are in our ip range");
    KYV_LOG(LOG_INFO, "zones clause: " + clause);
    // Without a zone there is no owner-name condition, and a query without
    // one would read every record of the server. Nothing was checked, so
    // the pass cannot count as done.
    if (clause.empty())
        return false;
    int failures = 0;
    if (!scan("A", clause, failures))
        ++failures;
    KYV_LOG(LOG_INFO, "Removing AAAA Records for device name " + hostName);
    scan("AAAA", clause, failures);
    KYV_LOG(LOG_INFO, "Done with managed manager removeARecords");
    return failures == 0;
}
