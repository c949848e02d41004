/*
 * Gives each configuration topic its method on ConfigurationHandler. The macro-made ones go
 * through getConfigResponse, which gets the topic's name, a callable for the back end, the request
 * body and the caller's refresh flag. OAStatistics hands the same kind of callable to sendUncached
 * instead and ignores the flag. The callables capture a copy of requester, not the handler itself.
 */
#include "agent/components/configurationHandler/ConfigurationHandler.h"
#include "agent/logger/Logger.h"

// The configuration topics: each binds its cache name and its back-end call.
namespace kyv::agent::configurationHandler {

// Call is pasted in as a member name while apiName is just a string, so the compiler cannot notice
// a pair that does not belong together. OACert, for instance, becomes a method that passes
// "OACert" and calls r->OACertAPI.
#define KYV_CACHED_HANDLER(Stem, apiName, Call)                                                                  \
    BytesResult ConfigurationHandler::Stem(const ContextPtr& ctx, const Bytes& data, bool refreshCache)          \
    {                                                                                                            \
        auto call = [r = requester](const ContextPtr& c, const Bytes& b) { return r->Call(c, b); };              \
        return getConfigResponse(ctx, apiName, call, data, refreshCache);                                        \
    }

KYV_CACHED_HANDLER(OAAnalyze, "OAAnalyze", OAAnalyzeAPI)
KYV_CACHED_HANDLER(OACert, "OACert", OACertAPI)
KYV_CACHED_HANDLER(OAConCert, "OAConCert", OAConCertAPI)
KYV_CACHED_HANDLER(OAHome, "OAHome", OAHomeAPI)
KYV_CACHED_HANDLER(OALZT, "OALZT", OALZTAPI)
KYV_CACHED_HANDLER(OAPollTime, "OAPollTime", OAPollTimeAPI)
KYV_CACHED_HANDLER(OAServerName, "OAServerName", OAServerNameAPI)
KYV_CACHED_HANDLER(OATunnelWFP, "OATunnelWFP", OATunnelWFPAPI)
KYV_CACHED_HANDLER(OAWireguard, "OAWireguard", OAWireguardAPI)
KYV_CACHED_HANDLER(OAOVPN, "OAOVPN", OAOVPNAPI)
KYV_CACHED_HANDLER(OASubscription, "OASubscription", OASubscriptionAPI)
KYV_CACHED_HANDLER(OAIdentity, "OAIdentity", OAIdentityAPI)

#undef KYV_CACHED_HANDLER

// Uploaded statistics must reach the back end: one stored reply must never
// stand in for another body's upload.
BytesResult ConfigurationHandler::OAStatistics(const ContextPtr& ctx, const Bytes& data, bool)
{
    logger::debug("OAStatistics: recieved request for config");
    auto call = [r = requester](const ContextPtr& c, const Bytes& b) { return r->OAStatisticsAPI(c, b); };
    BytesResult result = sendUncached(ctx, "OAStatistics", call, data);
    // Only the error is rewrapped, with the old one kept as its cause; the rest of the result goes
    // back unchanged.
    if (result.err) result.err = Error::make("OAStatistics: failed to get configuration: " + result.err.text(), result.err);
    return result;
}

} // namespace kyv::agent::configurationHandler
