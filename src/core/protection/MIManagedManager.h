#pragma once

#include "platform/wmi/MiClient.h"

#include <atomic>
#include <cstdint>
#include <string>

// The client of the local Windows DNS server's management provider: for a
// host name it finds, in every zone of the server, the host's A and AAAA
// records whose address lies in the tunnel ranges, and deletes them. One
// process-wide manager, used by the directory DNS clean-up thread alone.
class MIManagedManager {
public:
    // Created on first use; a failed initialisation leaves a manager that
    // refuses every pass.
    static MIManagedManager* instance();
    static void destroyInstance();

    virtual ~MIManagedManager();
    MIManagedManager(const MIManagedManager&) = delete;
    MIManagedManager& operator=(const MIManagedManager&) = delete;

    // True when no step of the pass failed.
    bool removeARecords(const std::string& hostName);
    // The WQL condition on the host's owner names in every zone, kept for
    // an hour per host name.
    std::string getZonesClause(const std::string& hostName);
    static bool isInOurIpRange(const std::string& address);

    // Seconds since 1970 for the clause's age; null: the system's clock.
    using Clock = int64_t (*)();
    static void setClock(Clock clock);

private:
    MIManagedManager();
    // False when the scan had to stop; failures counts what failed.
    bool scan(const std::string& type, const std::string& clause, int& failures);

    std::string m_cachedHostName;
    std::string m_cachedClause;
    std::atomic<int64_t> m_clauseTime{0};
    kyv::platform::MiClient::Session m_session;
    bool m_initialized = false;
};
