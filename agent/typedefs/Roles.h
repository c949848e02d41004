#pragma once

#include <string>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/NetworkState.h"

// The single-operation roles that the agent's components serve each other
// over the bus. A component implements the roles it serves; nobody calls a
// role of another component directly.
namespace kyv::agent::typedefs {

// An owned byte sequence (request and reply bodies).
using Bytes = std::string;

struct BytesResult {
    Bytes value;
    Error err;
};

struct CollectLogsResult {
    std::string desktopPath;
    std::string zippedLogsPath;
    Error err;
};

#define KYV_AGENT_CACHED_ROLE(Role, Operation)                                                  \
    class Role {                                                                               \
    public:                                                                                    \
        virtual ~Role() = default;                                                             \
        virtual BytesResult Operation(const ContextPtr& ctx, const Bytes& data, bool refreshCache) = 0; \
    };

#define KYV_AGENT_BODY_ROLE(Role, Operation)                                  \
    class Role {                                                             \
    public:                                                                  \
        virtual ~Role() = default;                                           \
        virtual BytesResult Operation(const ContextPtr& ctx, const Bytes& body) = 0; \
    };

// Cached configuration documents: data is the caller's request body,
// refreshCache asks for the document to be fetched again first.
KYV_AGENT_CACHED_ROLE(OAAnalyzer, OAAnalyze)
KYV_AGENT_CACHED_ROLE(OACerter, OACert)
KYV_AGENT_CACHED_ROLE(OAConCerter, OAConCert)
KYV_AGENT_CACHED_ROLE(OAHomer, OAHome)
KYV_AGENT_CACHED_ROLE(OALZTer, OALZT)
KYV_AGENT_CACHED_ROLE(OAOVPNer, OAOVPN)
KYV_AGENT_CACHED_ROLE(OAPollTimer, OAPollTime)
KYV_AGENT_CACHED_ROLE(OAServerNamer, OAServerName)
KYV_AGENT_CACHED_ROLE(OASubscriptioner, OASubscription)
KYV_AGENT_CACHED_ROLE(OATunnelWFPer, OATunnelWFP)
KYV_AGENT_CACHED_ROLE(OAStatisticser, OAStatistics)
KYV_AGENT_CACHED_ROLE(OAWireguarder, OAWireguard)
KYV_AGENT_CACHED_ROLE(OAIdentitier, OAIdentity)

// Back-end calls: the body goes to the back end, the result is its reply body.
KYV_AGENT_BODY_ROLE(OAAnalyzeAPIer, OAAnalyzeAPI)
KYV_AGENT_BODY_ROLE(OACertAPIer, OACertAPI)
KYV_AGENT_BODY_ROLE(OAConCertAPIer, OAConCertAPI)
KYV_AGENT_BODY_ROLE(OAHomeAPIer, OAHomeAPI)
KYV_AGENT_BODY_ROLE(OALZTAPIer, OALZTAPI)
KYV_AGENT_BODY_ROLE(OAOVPNAPIer, OAOVPNAPI)
KYV_AGENT_BODY_ROLE(OAPollTimeAPIer, OAPollTimeAPI)
KYV_AGENT_BODY_ROLE(OAServerNameAPIer, OAServerNameAPI)
KYV_AGENT_BODY_ROLE(OASubscriptionAPIer, OASubscriptionAPI)
KYV_AGENT_BODY_ROLE(OATunnelWFPAPIer, OATunnelWFPAPI)
KYV_AGENT_BODY_ROLE(OAStatisticsAPIer, OAStatisticsAPI)
KYV_AGENT_BODY_ROLE(OAWireguardAPIer, OAWireguardAPI)
KYV_AGENT_BODY_ROLE(OAIdentityAPIer, OAIdentityAPI)
KYV_AGENT_BODY_ROLE(OAElasticfileAPIer, OAElasticfileAPI)
KYV_AGENT_BODY_ROLE(OAUsersAPIer, OAUsersAPI)
KYV_AGENT_BODY_ROLE(OAUpdateAPIer, OAUpdateAPI)
KYV_AGENT_BODY_ROLE(OAVersionAPIer, OAVersionAPI)
KYV_AGENT_BODY_ROLE(OAVitalSignsAPIer, OAVitalSignsAPI)
KYV_AGENT_BODY_ROLE(OADownloadAPIer, OADownloadAPI)

// Tunnel routes: the body is the route's request text, the result its reply.
KYV_AGENT_BODY_ROLE(SASEConnecter, SASEConnect)
KYV_AGENT_BODY_ROLE(SASEDisconnecter, SASEDisconnect)
KYV_AGENT_BODY_ROLE(SASEGetConnectStatuser, SASEGetConnectStatus)
KYV_AGENT_BODY_ROLE(SASEGetStatser, SASEGetStats)

#undef KYV_AGENT_CACHED_ROLE
#undef KYV_AGENT_BODY_ROLE

class SASECreateAdapter {
public:
    virtual ~SASECreateAdapter() = default;
    // The operation shares the role's name, which C++ keeps for constructors.
    virtual Error CreateAdapter() = 0;
};

class CollectLogger {
public:
    virtual ~CollectLogger() = default;
    virtual CollectLogsResult CollectLogs(const ContextPtr& ctx, const std::string& desktopPath) = 0;
};

class CollectElasticLogger {
public:
    virtual ~CollectElasticLogger() = default;
    virtual Error CollectElasticLogs(const ContextPtr& ctx) = 0;
};

class NetworkStater {
public:
    virtual ~NetworkStater() = default;
    // A new record owned by the caller.
    virtual ::kyv::agent::typedefs::NetworkState NetworkState(const ContextPtr& ctx) = 0;
};

} // namespace kyv::agent::typedefs
