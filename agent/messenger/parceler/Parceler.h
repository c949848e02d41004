#pragma once

#include <any>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/messenger/messageTypes/Dispatcher.h"
#include "agent/messenger/parceler/ParcelerMessages.h"
#include "agent/messenger/parceler/Topics.h"

namespace kyv::agent::parceler {

using typedefs::BytesResult;
using typedefs::CollectLogsResult;

// One endpoint on the bus. As a client it offers one typed call per topic;
// as a server it binds the topics it was given role objects for to its own
// queue and runs each request on a thread of its own, at most a given number
// at a time. A client endpoint never registers and never serves.
class Parceler {
public:
    explicit Parceler(std::shared_ptr<messageTypes::Dispatcher> dispatch);
    static std::shared_ptr<Parceler> New(std::shared_ptr<messageTypes::Dispatcher> dispatch);

    Parceler(const Parceler&) = delete;
    Parceler& operator=(const Parceler&) = delete;

    // Client calls: each waits for the reply or the end of ctx.
#define KYV_DECLARE(topic, Stem, Role, slot) BytesResult Stem(const ContextPtr& ctx, const Bytes& data, bool refreshCache);
    KYV_PARCELER_CACHED_TOPICS(KYV_DECLARE)
#undef KYV_DECLARE
#define KYV_DECLARE(topic, Stem, Role, slot) BytesResult Stem(const ContextPtr& ctx, const Bytes& body);
    KYV_PARCELER_API_TOPICS(KYV_DECLARE)
    KYV_PARCELER_SASE_TOPICS(KYV_DECLARE)
#undef KYV_DECLARE
    CollectLogsResult CollectLogs(const ContextPtr& ctx, const std::string& desktopPath);
    Error CollectElasticLogs(const ContextPtr& ctx);
    // Never fails: an all-zero record when the monitor cannot be reached.
    typedefs::NetworkState NetworkState(const ContextPtr& ctx);
    // Waits as long as it takes.
    Error SASECreateAdapter();

    // Register operations: the role object serves the topic from now on. It
    // must stay valid until Serve has returned.
#define KYV_DECLARE(topic, Stem, Role, slot) Error Register##Stem(typedefs::Role* role);
    KYV_PARCELER_CACHED_TOPICS(KYV_DECLARE)
    KYV_PARCELER_API_TOPICS(KYV_DECLARE)
    KYV_PARCELER_SASE_TOPICS(KYV_DECLARE)
#undef KYV_DECLARE
    Error RegisterCollectLogs(typedefs::CollectLogger* role);
    Error RegisterCollectElasticLogs(typedefs::CollectElasticLogger* role);
    Error RegisterNetworkState(typedefs::NetworkStater* role);
    Error RegisterSASECreateAdapter(typedefs::SASECreateAdapter* role);

    // Serves until ctx ends, with at most `maximum` handlers at once (below 1
    // counts as 1). Returns only after every handler it started has replied,
    // so the role objects may be released once it returns.
    void Serve(const ContextPtr& ctx, int maximum);

private:
    enum class Failure { None, Send, Context, Type };
    template <class Rsp>
    struct Outcome {
        std::optional<Rsp> rsp;
        Failure failure = Failure::None;
        Error err;
        std::string typeName;
    };
    template <class Rsp>
    Outcome<Rsp> request(const ContextPtr& ctx, const std::string& topic, std::any record);

    BytesResult cachedCall(const std::string& topic, const ContextPtr& ctx, const Bytes& data, bool refreshCache);
    BytesResult apiCall(const std::string& topic, const ContextPtr& ctx, const Bytes& body);
    template <class Role>
    Error bind(Role*& slot, Role* role, const char* topic);
    BytesResult saseRequest(const std::string& topic, const ContextPtr& ctx, const Bytes& body);

    void handleRequest(const messageTypes::DispatcherRequestMessage& request);
    void route(const messageTypes::DispatcherRequestMessage& request);

    std::shared_ptr<messageTypes::Dispatcher> dispatch;
    messageTypes::RequestQueuePtr topicChannel;

    struct oldAgent {
#define KYV_SLOT(topic, Stem, Role, slot) typedefs::Role* slot = nullptr;
        KYV_PARCELER_CACHED_TOPICS(KYV_SLOT)
        KYV_PARCELER_API_TOPICS(KYV_SLOT)
#undef KYV_SLOT
    } oa;
    struct {
        typedefs::CollectLogger* collectLogs = nullptr;
        typedefs::CollectElasticLogger* collectElasticLogs = nullptr;
    } logs;
    struct {
        typedefs::NetworkStater* networkState = nullptr;
    } network;
    struct {
#define KYV_SLOT(topic, Stem, Role, slot) typedefs::Role* slot = nullptr;
        KYV_PARCELER_SASE_TOPICS(KYV_SLOT)
#undef KYV_SLOT
        typedefs::SASECreateAdapter* saseCreateAdapter = nullptr;
    } sase;

    std::condition_variable cond;
    std::mutex mtx;
    int concurrent = 0;
};

} // namespace kyv::agent::parceler
