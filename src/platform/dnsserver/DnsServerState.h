#pragma once

#include "platform/host/HostState.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kyv::platform {

// The Windows DNS server role of the simulated host: its zones, zone
// scopes, resource records and query-resolution policies, and how often its
// cache was cleared and its listen addresses reset. The DnsServer cmdlets
// and dnscmd of the stand-in change it as the real server would; kyvsim
// seeds and shows it. Names compare case-insensitively, as the server's do.
class DnsServerState {
public:
    static const HostState::Tables kTables;

    struct Zone {
        std::string name;
        std::string type = "Primary";
        bool autoCreated = false;
    };
    struct Record {
        std::string zone;
        std::string scope; // empty: the zone's default scope
        std::string owner; // relative to the zone, as -Name gives it
        std::string type; // "A" or "AAAA"
        std::string data; // the address as text
        uint32_t ttl = 3600;
    };
    struct Policy {
        std::string name;
        std::string zone;
        std::string serverInterfaceIp; // the criterion as given, "EQ,ADDRESS"
        std::string fqdn; // "EQ,NAME"
        std::string zoneScope; // "SCOPE,WEIGHT"
        std::string action;
    };

    enum class Outcome { Done,
                         NoZone,
                         NoScope,
                         Exists,
                         Missing };

    static std::vector<Zone> zones();
    static std::vector<std::string> zoneScopes(const std::string& zone);
    static std::vector<Record> records();
    static std::vector<Policy> policies();

    static Outcome addZone(const Zone& zone);
    static Outcome addZoneScope(const std::string& zone, const std::string& scope);
    // Removes the scope with its records.
    static Outcome removeZoneScope(const std::string& zone, const std::string& scope);
    // Exists when the same record (owner, type and data) is in that scope.
    static Outcome addRecord(const Record& record);
    // Every record of the owner and type in that scope; Missing when none.
    static Outcome removeRecords(const std::string& zone, const std::string& scope, const std::string& owner,
                                 const std::string& type);
    // Removes one record of the owner by its data from the zone's default scope.
    static Outcome removeRecord(const std::string& zone, const std::string& owner, const std::string& type,
                                const std::string& data);
    // The policy's zone scope (before its ",WEIGHT") must exist.
    static Outcome addPolicy(const Policy& policy);
    // Changes the criteria and scope of an existing policy.
    static Outcome setPolicy(const Policy& policy);
    static Outcome removePolicy(const std::string& zone, const std::string& name);

    static void countCacheClear();
    static void countListenReset();
    static uint64_t cacheClears();
    static uint64_t listenResets();

    // Forgets the whole role's state.
    static void clear();
};

} // namespace kyv::platform
