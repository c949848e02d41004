/*
 * Deletes one address record from DnsServerState in answer to a Windows-style call. The call
 * checks its arguments, lets a stored fault answer first, finds the zone that holds the owner
 * name, then looks through that zone's default scope for a record with the same address bytes. The
 * fault lives in a HostState table of its own, so clearing the DNS server's state leaves it set.
 */
#include "platform/dnsserver/DnsApi.h"

#include "platform/dnsserver/DnsServerState.h"
#include "platform/host/HostState.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace kyv::platform {
namespace {

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS dnsapi_faults(id INTEGER PRIMARY KEY, status INTEGER NOT NULL);";
const HostState::Tables kTables{"dnsapi", kSchema};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Row 1 is the only one setFault writes. No row, or a stored 0, reads as no fault.
int32_t fault()
{
    int32_t status = 0;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT status FROM dnsapi_faults WHERE id = 1");
        if (!rows.empty() && rows[0][0])
            status = static_cast<int32_t>(std::stol(*rows[0][0]));
    });
    return status;
}

} // namespace

int32_t DnsApi::DnsModifyRecordsInSet_A(const Record* add, const Record* remove, uint32_t options)
{
    if (add || !remove || options != 0)
        return ERROR_INVALID_PARAMETER;
    // A fault comes after the check of the pointers and options but before the check of the record
    // type.
    if (int32_t status = fault())
        return status;
    const bool a = remove->type == DNS_TYPE_A && remove->dataLength == 4;
    const bool aaaa = remove->type == DNS_TYPE_AAAA && remove->dataLength == 16;
    if (!a && !aaaa)
        return ERROR_INVALID_PARAMETER;
    // The zone is the longest one the owner name lies in.
    const std::string owner = lower(remove->name);
    // With zones example.com and lab.example.com, host.lab.example.com goes to the second, whose
    // name is longer. The dot test keeps mylab.example.com out of lab.example.com.
    std::string zone;
    for (const auto& candidate : DnsServerState::zones()) {
        const std::string name = lower(candidate.name);
        const bool inside = owner == name ||
            (owner.size() > name.size() && owner.compare(owner.size() - name.size(), name.size(), name) == 0 &&
             owner[owner.size() - name.size() - 1] == '.');
        if (inside && name.size() > zone.size())
            zone = candidate.name;
    }
    if (zone.empty())
        return DNS_ERROR_ZONE_DOES_NOT_EXIST;
    // Lowering keeps the length, so sizes from owner fit remove->name: 20 - 15 - 1 = 4 leaves
    // "host" in the example above.
    const std::string relative = owner.size() == zone.size() ? "@" : remove->name.substr(0, owner.size() - zone.size() - 1);
    // Addresses compare by value: the server keeps a record's text as it was given.
    const std::string type = a ? "A" : "AAAA";
    for (const auto& record : DnsServerState::records()) {
        if (!record.scope.empty() || lower(record.zone) != lower(zone) || lower(record.owner) != lower(relative) ||
            record.type != type)
            continue;
        std::array<uint8_t, 16> bytes{};
        if (inet_pton(a ? AF_INET : AF_INET6, record.data.c_str(), bytes.data()) != 1 ||
            !std::equal(bytes.begin(), bytes.begin() + remove->dataLength, remove->address.begin()))
            continue;
        // removeRecord matches text, so it gets the stored spelling, not one rebuilt from the
        // bytes.
        if (DnsServerState::removeRecord(zone, relative, type, record.data) == DnsServerState::Outcome::Done)
            return 0;
    }
    return DNS_ERROR_RECORD_DOES_NOT_EXIST;
}

void DnsApi::setFault(int32_t status)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT OR REPLACE INTO dnsapi_faults(id, status) VALUES(1, CAST(? AS INTEGER))", {std::to_string(status)});
    });
}

void DnsApi::clearFault()
{
    HostState::of(kTables).transaction([](HostState::Tx& tx) { tx.exec("DELETE FROM dnsapi_faults"); });
}

} // namespace kyv::platform
