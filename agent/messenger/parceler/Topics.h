/*
 * Holds the topic tables that Parceler expands with different row macros to get its client calls,
 * register operations, role slots and routing. The row X("oaCertTopic", OACert, OACerter, cert)
 * gives the calls OACert and RegisterOACert, the slot oa.cert and a route to OACerter::OACert. A
 * new row therefore needs a role interface in typedefs whose method is named like the stem and has
 * the signature of its table. Cached and back-end slots live in one struct, so slot names must
 * differ across both tables, as cert and certAPI do.
 */
#pragma once

// The topics of the bus. Each row: topic text, client stem, role interface,
// role slot. The client operation is the stem; the register operation is the
// stem with the prefix Register.

// Cached configuration, served by the configuration handler.
#define KYV_PARCELER_CACHED_TOPICS(X)                                      \
    X("oaAnalyzeTopic", OAAnalyze, OAAnalyzer, analyze)                    \
    X("oaCertTopic", OACert, OACerter, cert)                               \
    X("oaConCertsTopic", OAConCert, OAConCerter, concert)                  \
    X("oaHomeTopic", OAHome, OAHomer, home)                                \
    X("oaLZTTopic", OALZT, OALZTer, lzt)                                   \
    X("oaOVPNTopic", OAOVPN, OAOVPNer, ovpn)                               \
    X("oaPollTimeTopic", OAPollTime, OAPollTimer, polltime)                \
    X("oaServerNameTopic", OAServerName, OAServerNamer, servername)        \
    X("oaSubscriptionTopic", OASubscription, OASubscriptioner, subscription) \
    X("oaTunnelWFPTopic", OATunnelWFP, OATunnelWFPer, tunnelWFP)           \
    X("oaStatisticsTopic", OAStatistics, OAStatisticser, statistics)       \
    X("oaWireguardTopic", OAWireguard, OAWireguarder, wireguard)           \
    X("oaIdentityTopic", OAIdentity, OAIdentitier, identity)

// Back-end calls, served by the back-end requester.
#define KYV_PARCELER_API_TOPICS(X)                                                    \
    X("oaAnalyzeAPITopic", OAAnalyzeAPI, OAAnalyzeAPIer, analyzeAPI)                  \
    X("oaCertAPITopic", OACertAPI, OACertAPIer, certAPI)                              \
    X("oaConCertsAPITopic", OAConCertAPI, OAConCertAPIer, concertAPI)                 \
    X("oaHomeAPITopic", OAHomeAPI, OAHomeAPIer, homeAPI)                              \
    X("oaLZTAPITopic", OALZTAPI, OALZTAPIer, lztAPI)                                  \
    X("oaOVPNAPITopic", OAOVPNAPI, OAOVPNAPIer, ovpnAPI)                              \
    X("oaPollTimeAPITopic", OAPollTimeAPI, OAPollTimeAPIer, polltimeAPI)              \
    X("oaServerNameAPITopic", OAServerNameAPI, OAServerNameAPIer, servernameAPI)      \
    X("oaSubscriptionAPITopic", OASubscriptionAPI, OASubscriptionAPIer, subscriptionAPI) \
    X("oaTunnelWFPAPITopic", OATunnelWFPAPI, OATunnelWFPAPIer, tunnelWFPAPI)          \
    X("oaStatisticsAPITopic", OAStatisticsAPI, OAStatisticsAPIer, statisticsAPI)      \
    X("oaWireguardAPITopic", OAWireguardAPI, OAWireguardAPIer, wireguardAPI)          \
    X("oaIdentityAPITopic", OAIdentityAPI, OAIdentityAPIer, identityAPI)              \
    X("oaElasticfileTopic", OAElasticfileAPI, OAElasticfileAPIer, elastic)            \
    X("oaUsersTopic", OAUsersAPI, OAUsersAPIer, users)                                \
    X("oaUpdateTopic", OAUpdateAPI, OAUpdateAPIer, update)                            \
    X("oaVersionTopic", OAVersionAPI, OAVersionAPIer, version)                        \
    X("oaVitalSignsTopic", OAVitalSignsAPI, OAVitalSignsAPIer, vitialSigns)           \
    X("oaDownloadTopic", OADownloadAPI, OADownloadAPIer, download)

// Tunnel calls with a body, served by the tunnel component.
#define KYV_PARCELER_SASE_TOPICS(X)                                                      \
    X("SASEConnectTopic", SASEConnect, SASEConnecter, saseConnect)                      \
    X("SASEDisconnectTopic", SASEDisconnect, SASEDisconnecter, saseDisconnect)          \
    X("SASEGetConnectStatusTopic", SASEGetConnectStatus, SASEGetConnectStatuser, saseGetConnectStatus) \
    X("SASEGetStatsTopic", SASEGetStats, SASEGetStatser, saseGetStats)

namespace kyv::agent::parceler {

// Repeats the text of a row in the back-end table. Calls, registration and routing use the row's
// own text, so the two must be changed together.
inline constexpr const char* oaElasticfileTopic = "oaElasticfileTopic";
inline constexpr const char* oaDownloadTopic = "oaDownloadTopic";
// Has no table row because its call takes a path and returns two, which does not fit the
// signatures the tables produce; its call, registration and route are written by hand in Parceler.
inline constexpr const char* collectLogsTopic = "collectLogsTopic";
// Unlike its neighbours, neither the name nor the text ends in Topic. Clients and server both use
// this constant, so they agree on the text.
inline constexpr const char* collectElasticLogs = "collectElasticLogs";
inline constexpr const char* networkStateTopic = "networkStateTopic";
// Kept out of the SASE table because its call takes no arguments and its role method is
// CreateAdapter, not the stem. It still travels in the SASE records.
inline constexpr const char* SASECreateAdapterTopic = "SASECreateAdapterTopic";

} // namespace kyv::agent::parceler
