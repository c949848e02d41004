/*
 * Pairs a request record with a reply record for each kind of call. Both sides read them back by
 * exact type, so using a new type on one side alone makes the call fail as an invalid type.
 */
#pragma once

#include <string>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/NetworkState.h"
#include "agent/typedefs/Roles.h"

// The typed request and reply records that travel inside the bus envelopes.
namespace kyv::agent::parceler {

using typedefs::Bytes;

struct oaConfigReqMsg {
    ContextPtr ctx;
    Bytes data;
    bool rCache = false;
};
struct oaConfigRspMsg {
    Error err;
    Bytes response;
};

struct oaHTTPAPIRequestMsg {
    Bytes Body;
    ContextPtr RequestContext;
};
struct oaHTTPAPIResponseMsg {
    Bytes RespHTTP;
    Error err;
};

struct collectLogsReqMsg {
    ContextPtr ctx;
    std::string desktopPath;
};
// Filled by position, and both paths are strings: swapping the two fields would still compile and
// give callers the wrong path.
struct collectLogsRspMsg {
    std::string desktopPath;
    std::string zippedLogsPath;
    Error err;
};

struct collectElasticLogsReqMsg {
    ContextPtr ctx;
};
struct collectElasticLogsRspMsg {
    Error err;
};

struct networkStateReqMsg {
    ContextPtr ctx;
};
struct networkStateRspMsg {
    typedefs::NetworkState networkState;
    Error err;
};

struct SASERequestMessage {
    ContextPtr ctx;
    Bytes data;
};
struct SASEResponseMessage {
    Bytes response;
    Error err;
};

} // namespace kyv::agent::parceler
