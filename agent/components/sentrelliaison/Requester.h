/*
 * Gives the bridge a narrow interface to the message bus and an implementation that forwards its
 * calls to a Parceler endpoint. The topic lists generate most methods of both classes, so a
 * declaration and its forwarder come from the same row and cannot drift apart. SentrelLiaison
 * holds the interface, not the endpoint.
 */
#pragma once

#include <memory>
#include <string>

#include "agent/messenger/parceler/Parceler.h"
#include "agent/messenger/parceler/Topics.h"
#include "agent/typedefs/Roles.h"

// The back-end calls that the bridge passes through as they are.
#define KYV_BRIDGE_API_TOPICS(X)                                         \
    X("oaDownloadTopic", OADownloadAPI, OADownloadAPIer, download)       \
    X("oaElasticfileTopic", OAElasticfileAPI, OAElasticfileAPIer, elastic) \
    X("oaUpdateTopic", OAUpdateAPI, OAUpdateAPIer, update)               \
    X("oaUsersTopic", OAUsersAPI, OAUsersAPIer, users)                   \
    X("oaVersionTopic", OAVersionAPI, OAVersionAPIer, version)           \
    X("oaVitalSignsTopic", OAVitalSignsAPI, OAVitalSignsAPIer, vitialSigns)

namespace kyv::agent::sentrelliaison {

using typedefs::Bytes;
using typedefs::BytesResult;

// The bridge's view of the bus: one client call per topic it uses.
class Requester {
public:
    virtual ~Requester() = default;

    virtual typedefs::CollectLogsResult CollectLogs(const ContextPtr& ctx, const std::string& desktopPath) = 0;
    virtual typedefs::NetworkState NetworkState(const ContextPtr& ctx) = 0;
// Only Stem is used of the four columns; the others must still be accepted because the lists pass
// them. The macro is defined twice since cached topics take a refreshCache flag and the others do
// not: the "oaUsersTopic" row becomes OAUsersAPI(ctx, body).
#define KYV_DECLARE(topic, Stem, Role, slot) \
    virtual BytesResult Stem(const ContextPtr& ctx, const Bytes& data, bool refreshCache) = 0;
    KYV_PARCELER_CACHED_TOPICS(KYV_DECLARE)
#undef KYV_DECLARE
#define KYV_DECLARE(topic, Stem, Role, slot) virtual BytesResult Stem(const ContextPtr& ctx, const Bytes& body) = 0;
    KYV_BRIDGE_API_TOPICS(KYV_DECLARE)
    KYV_PARCELER_SASE_TOPICS(KYV_DECLARE)
#undef KYV_DECLARE
    virtual Error SASECreateAdapter() = 0;
};

// The bridge's client endpoint on the bus.
class ParcelerRequester : public Requester {
public:
    // The endpoint must not be null, as the forwarders dereference it without a check.
    explicit ParcelerRequester(std::shared_ptr<parceler::Parceler> endpoint) : endpoint_(std::move(endpoint)) {}

    typedefs::CollectLogsResult CollectLogs(const ContextPtr& ctx, const std::string& desktopPath) override
    {
        return endpoint_->CollectLogs(ctx, desktopPath);
    }
    typedefs::NetworkState NetworkState(const ContextPtr& ctx) override { return endpoint_->NetworkState(ctx); }
// A row added to a list needs a method named Stem with these same parameters on Parceler, or this
// class no longer compiles. Results and errors come back unchanged.
#define KYV_FORWARD(topic, Stem, Role, slot)                                                    \
    BytesResult Stem(const ContextPtr& ctx, const Bytes& data, bool refreshCache) override \
    {                                                                                     \
        return endpoint_->Stem(ctx, data, refreshCache);                                  \
    }
    KYV_PARCELER_CACHED_TOPICS(KYV_FORWARD)
#undef KYV_FORWARD
#define KYV_FORWARD(topic, Stem, Role, slot)                                                          \
    BytesResult Stem(const ContextPtr& ctx, const Bytes& body) override { return endpoint_->Stem(ctx, body); }
    KYV_BRIDGE_API_TOPICS(KYV_FORWARD)
    KYV_PARCELER_SASE_TOPICS(KYV_FORWARD)
#undef KYV_FORWARD
    Error SASECreateAdapter() override { return endpoint_->SASECreateAdapter(); }

private:
    // Shared ownership keeps the endpoint alive for as long as this requester exists.
    std::shared_ptr<parceler::Parceler> endpoint_;
};

} // namespace kyv::agent::sentrelliaison
