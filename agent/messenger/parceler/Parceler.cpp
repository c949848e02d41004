/*
 * Turns typed calls into bus requests and serves such requests with role objects. A client call
 * wraps its arguments in a record, posts it with a fresh reply queue through request() and waits
 * there until the reply comes or the context ends. On the server side the register operations bind
 * topics to the one queue topicChannel; Serve pops envelopes from it and starts a thread for each,
 * which goes through handleRequest and route to the role and pushes one reply. Serve and its
 * handler threads share the count of running handlers, guarded by mtx and signalled through cond.
 */
#include "agent/messenger/parceler/Parceler.h"

#include <typeinfo>

#include "agent/logger/PanicGuard.h"
#include "agent/logger/Logger.h"

namespace kyv::agent::parceler {

namespace {

// Callers may pass a null context. It is replaced before use because request() and the records
// need one that can be waited on and asked for its error.
ContextPtr orBackground(const ContextPtr& ctx)
{
    return ctx ? ctx : Context::background();
}

} // namespace

// The dispatcher must not be null, as its buffer size is read here. That read goes through the
// member, which is declared before topicChannel and so already set, because the parameter has been
// moved from. All topics of this endpoint share the one queue and its capacity.
Parceler::Parceler(std::shared_ptr<messageTypes::Dispatcher> dispatcher)
    : dispatch(std::move(dispatcher)),
      topicChannel(std::make_shared<messageTypes::RequestQueue>(dispatch->RequestBufferSize()))
{
}

std::shared_ptr<Parceler> Parceler::New(std::shared_ptr<messageTypes::Dispatcher> dispatcher)
{
    return std::make_shared<Parceler>(std::move(dispatcher));
}

// Sends one record and waits for its reply. The result holds rsp exactly when failure is None;
// otherwise err says what went wrong, and typeName is filled for a reply of the wrong type only.
template <class Rsp>
Parceler::Outcome<Rsp> Parceler::request(const ContextPtr& ctx, const std::string& topic, std::any record)
{
    Outcome<Rsp> out;
    // The envelope shares ownership of this queue, so a handler that answers after the caller has
    // given up still pushes into a live object.
    auto reply = std::make_shared<messageTypes::ReplyQueue>(1);
    if (Error err = dispatch->AddRequest(topic, std::move(record), reply)) {
        out.failure = Failure::Send;
        out.err = err;
        return out;
    }
    // An empty result is taken to mean that ctx ended before a reply came, hence the error is read
    // from ctx.
    std::optional<std::any> value = reply->pop(ctx);
    if (!value) {
        out.failure = Failure::Context;
        out.err = ctx->err();
        return out;
    }
    // The cast matches the exact type and, in its pointer form, gives null instead of throwing. A
    // handler that pushes another record type therefore ends in Failure::Type.
    if (const Rsp* rsp = std::any_cast<Rsp>(&*value)) {
        out.rsp = *rsp;
        return out;
    }
    out.failure = Failure::Type;
    out.err = Error::make("invalid response type");
    out.typeName = value->type().name();
    return out;
}

BytesResult Parceler::cachedCall(const std::string& topic, const ContextPtr& ctx, const Bytes& data, bool refreshCache)
{
    ContextPtr c = orBackground(ctx);
    // The same context goes to the handler inside the record and limits the wait for the reply
    // here.
    auto out = request<oaConfigRspMsg>(c, topic, oaConfigReqMsg{c, data, refreshCache});
    if (!out.rsp) return {{}, out.err};
    // The handler's bytes and error are both passed on, so a result may carry bytes together with
    // an error; saseRequest drops the bytes in that case.
    return {out.rsp->response, out.rsp->err};
}

// Works like cachedCall but with the back-end records, which have no refresh flag. Bytes that come
// along with a handler error reach the caller here too.
BytesResult Parceler::apiCall(const std::string& topic, const ContextPtr& ctx, const Bytes& body)
{
    ContextPtr c = orBackground(ctx);
    auto out = request<oaHTTPAPIResponseMsg>(c, topic, oaHTTPAPIRequestMsg{body, c});
    if (!out.rsp) return {{}, out.err};
    return {out.rsp->RespHTTP, out.rsp->err};
}

BytesResult Parceler::saseRequest(const std::string& topic, const ContextPtr& ctx, const Bytes& body)
{
    ContextPtr c = orBackground(ctx);
    auto out = request<SASEResponseMessage>(c, topic, SASERequestMessage{c, body});
    // Each failure gets its own log entry and error text. Only None leaves the switch, which is
    // what makes reading out.rsp below valid.
    switch (out.failure) {
    case Failure::Send:
        logger::error("Parceler.SASERequest: Failed to send request to dispatcher", {{"topic", topic}, {"error", out.err}});
        return {{}, Error::wrap("Parceler.SASERequest: failed to dispatch SASE request", out.err)};
    case Failure::Context:
        logger::error("Parceler.SASERequest: Context cancelled", {{"topic", topic}, {"error", out.err}});
        return {{}, Error::wrap("Parceler.SASERequest: context cancelled", out.err)};
    case Failure::Type:
        logger::error("Parceler.SASERequest: Invalid response type received", {{"topic", topic}, {"type", out.typeName}});
        // The error names the topic; the type that was received goes to the log only.
        return {{}, Error::make("Parceler.SASERequest: invalid response type received: " + topic)};
    case Failure::None:
        break;
    }
    // A failed call never hands back bytes, whatever the handler produced.
    if (out.rsp->err) return {{}, out.rsp->err};
    return {out.rsp->response, {}};
}

// Writes one client method per table row. The row for oaCertTopic becomes OACert(ctx, data,
// refreshCache), which calls cachedCall("oaCertTopic", ...).
#define KYV_DEFINE(topic, Stem, Role, slot)                                                  \
    BytesResult Parceler::Stem(const ContextPtr& ctx, const Bytes& data, bool refreshCache) \
    {                                                                                        \
        return cachedCall(topic, ctx, data, refreshCache);                                   \
    }
KYV_PARCELER_CACHED_TOPICS(KYV_DEFINE)
#undef KYV_DEFINE

#define KYV_BODY_CALL(forward, topic, Stem)                               \
    BytesResult Parceler::Stem(const ContextPtr& ctx, const Bytes& body) \
    {                                                                     \
        return forward(topic, ctx, body);                                 \
    }
#define KYV_DEFINE_API(topic, Stem, Role, slot) KYV_BODY_CALL(apiCall, topic, Stem)
#define KYV_DEFINE_SASE(topic, Stem, Role, slot) KYV_BODY_CALL(saseRequest, topic, Stem)
KYV_PARCELER_API_TOPICS(KYV_DEFINE_API)
KYV_PARCELER_SASE_TOPICS(KYV_DEFINE_SASE)
#undef KYV_DEFINE_API
#undef KYV_DEFINE_SASE
#undef KYV_BODY_CALL

Error Parceler::SASECreateAdapter()
{
    // The background context sets no limit of its own on the wait, and the body is empty because
    // the handler for this topic reads none. Only the error matters to the caller.
    return saseRequest(SASECreateAdapterTopic, Context::background(), {}).err;
}

CollectLogsResult Parceler::CollectLogs(const ContextPtr& ctx, const std::string& desktopPath)
{
    ContextPtr c = orBackground(ctx);
    auto out = request<collectLogsRspMsg>(c, collectLogsTopic, collectLogsReqMsg{c, desktopPath});
    // When no usable reply came, both paths stay empty and the error tells why.
    if (!out.rsp) return {{}, {}, out.err};
    return {out.rsp->desktopPath, out.rsp->zippedLogsPath, out.rsp->err};
}

Error Parceler::CollectElasticLogs(const ContextPtr& ctx)
{
    ContextPtr c = orBackground(ctx);
    // The bare name collectElasticLogs is the topic constant; the role slot of the same name is
    // reached through logs.
    auto out = request<collectElasticLogsRspMsg>(c, collectElasticLogs, collectElasticLogsReqMsg{c});
    if (!out.rsp) return out.err;
    return out.rsp->err;
}

// Every failure, in transport or in the handler, ends in a log warning and a default record. The
// caller cannot tell such a record from a real one with the same values.
typedefs::NetworkState Parceler::NetworkState(const ContextPtr& ctx)
{
    ContextPtr c = orBackground(ctx);
    auto out = request<networkStateRspMsg>(c, networkStateTopic, networkStateReqMsg{c});
    switch (out.failure) {
    case Failure::Send:
        logger::warn("Failed to get network state through dispatcher", {{"error", out.err.text()}});
        return {};
    case Failure::Context:
        logger::warn("Context done while waiting for network state", {{"error", out.err}});
        return {};
    case Failure::Type:
        logger::warn("Invalid response type for network state", {});
        return {};
    case Failure::None:
        break;
    }
    if (out.rsp->err) {
        logger::warn("Error getting network state", {{"error", out.rsp->err}});
        return {};
    }
    return out.rsp->networkState;
}

template <class Role>
Error Parceler::bind(Role*& slot, Role* role, const char* topic)
{
    // The slot is filled before the topic is bound, since requests can arrive as soon as the
    // dispatcher knows the topic and route would refuse them while the slot is null.
    slot = role;
    return dispatch->RegisterTopicToHandle(topic, topicChannel);
}

// Writes one register method. With group oa and the row for oaCertTopic it yields
// RegisterOACert(typedefs::OACerter* role), which calls bind(oa.cert, role, "oaCertTopic").
#define KYV_REGISTER(group, topic, Stem, Role, slot) \
    Error Parceler::Register##Stem(typedefs::Role* role) { return bind(group.slot, role, topic); }
#define KYV_REGISTER_OA(topic, Stem, Role, slot) KYV_REGISTER(oa, topic, Stem, Role, slot)
#define KYV_REGISTER_SASE(topic, Stem, Role, slot) KYV_REGISTER(sase, topic, Stem, Role, slot)
KYV_PARCELER_CACHED_TOPICS(KYV_REGISTER_OA)
KYV_PARCELER_API_TOPICS(KYV_REGISTER_OA)
KYV_PARCELER_SASE_TOPICS(KYV_REGISTER_SASE)
KYV_REGISTER(sase, SASECreateAdapterTopic, SASECreateAdapter, SASECreateAdapter, saseCreateAdapter)
KYV_REGISTER(logs, collectLogsTopic, CollectLogs, CollectLogger, collectLogs)
KYV_REGISTER(logs, collectElasticLogs, CollectElasticLogs, CollectElasticLogger, collectElasticLogs)
KYV_REGISTER(network, networkStateTopic, NetworkState, NetworkStater, networkState)
#undef KYV_REGISTER_OA
#undef KYV_REGISTER_SASE
#undef KYV_REGISTER

void Parceler::Serve(const ContextPtr& ctx, int maximum)
{
    // With a limit of 0 the wait for a free place below could never end, as the count is never
    // less than 0.
    if (maximum < 1) maximum = 1;
    ContextPtr c = orBackground(ctx);
    for (;;) {
        // Ends the loop once the context is done and pop gives nothing back.
        std::optional<messageTypes::DispatcherRequestMessage> envelope = topicChannel->pop(c);
        if (!envelope) break;
        {
            std::unique_lock lock(mtx);
            if (concurrent >= maximum) {
                logger::warn("parceler server: waiting, too many handler threads running", {{"topic", envelope->Topic}});
                // The envelope is already out of the queue and held here, so one more request can
                // queue up behind it. With maximum 2 and two handlers running, this waits until
                // the count falls to 1. It watches the count alone: a request held here is still
                // handled if ctx ends in the meantime.
                cond.wait(lock, [&] { return concurrent < maximum; });
            }
            // Counted before the thread starts, not inside it. Otherwise the final wait could see
            // 0 and let Serve return while a new handler had yet to begin.
            ++concurrent;
        }
        // The thread owns the envelope, so the records read from it stay valid while the handler
        // runs. It holds only a plain pointer to this endpoint, and the final wait in Serve covers
        // that.
        logger::go("parceler handler", [this, request = std::move(*envelope)] { handleRequest(request); }).detach();
    }
    // Handlers call into the component's role objects, which the component
    // releases once Serve has returned: none may still be running then.
    std::unique_lock lock(mtx);
    cond.wait(lock, [&] { return concurrent == 0; });
}

void Parceler::handleRequest(const messageTypes::DispatcherRequestMessage& request)
{
    // The reply is pushed in here, before the count drops, so a count of 0 means the finished
    // handlers have answered.
    route(request);
    // Notified under the lock: once the count drops, Serve may return and
    // the endpoint may go away.
    std::lock_guard lock(mtx);
    --concurrent;
    cond.notify_all();
}

namespace {

// Gives a pointer into the envelope, valid as long as the envelope is, or null when the sender put
// in another type.
template <class Req>
const Req* recordOf(const messageTypes::DispatcherRequestMessage& request)
{
    return std::any_cast<Req>(&request.Message);
}

// A record of the wrong type or a topic without a role object: answered
// with an error so that the caller does not wait for nothing.
template <class Rsp>
void refuse(const messageTypes::DispatcherRequestMessage& request, const std::string& why)
{
    logger::warn("parceler server: " + why, {{"topic", request.Topic}});
    Rsp rsp{};
    rsp.err = Error::make("parceler server: " + why + ": " + request.Topic);
    request.ResponseChan->tryPush(std::move(rsp));
}

// Checks the record, then the role, and calls the role through the method pointer that route took
// from the table row. Each path pushes a single reply, which fits the capacity of 1.
template <class Role>
void serveCached(const messageTypes::DispatcherRequestMessage& request, Role* role,
                 BytesResult (Role::*op)(const ContextPtr&, const Bytes&, bool))
{
    const auto* req = recordOf<oaConfigReqMsg>(request);
    if (!req) return refuse<oaConfigRspMsg>(request, "invalid request type");
    if (!role) return refuse<oaConfigRspMsg>(request, "no handler for topic");
    BytesResult result = (role->*op)(orBackground(req->ctx), req->data, req->rCache);
    // The fields are filled by position: the error comes first in this record, but last in the
    // back-end and SASE replies.
    request.ResponseChan->tryPush(oaConfigRspMsg{result.err, std::move(result.value)});
}

template <class Role>
void serveAPI(const messageTypes::DispatcherRequestMessage& request, Role* role,
              BytesResult (Role::*op)(const ContextPtr&, const Bytes&))
{
    const auto* req = recordOf<oaHTTPAPIRequestMsg>(request);
    if (!req) return refuse<oaHTTPAPIResponseMsg>(request, "invalid request type");
    if (!role) return refuse<oaHTTPAPIResponseMsg>(request, "no handler for topic");
    BytesResult result = (role->*op)(orBackground(req->RequestContext), req->Body);
    request.ResponseChan->tryPush(oaHTTPAPIResponseMsg{std::move(result.value), result.err});
}

// Bytes are left out when there is an error, the same rule that saseRequest keeps on the client
// side.
void replySASE(const messageTypes::DispatcherRequestMessage& request, BytesResult result)
{
    if (result.err) request.ResponseChan->tryPush(SASEResponseMessage{{}, result.err});
    else request.ResponseChan->tryPush(SASEResponseMessage{std::move(result.value), {}});
}

template <class Role>
void serveSASE(const messageTypes::DispatcherRequestMessage& request, Role* role,
               BytesResult (Role::*op)(const ContextPtr&, const Bytes&))
{
    const auto* req = recordOf<SASERequestMessage>(request);
    if (!req) return refuse<SASEResponseMessage>(request, "invalid request type");
    if (!role) return refuse<SASEResponseMessage>(request, "no handler for topic");
    replySASE(request, (role->*op)(orBackground(req->ctx), req->data));
}

} // namespace

// Compares the topic with each known name in turn and returns from the first match. The table a
// topic stands in decides the record types, so client and server must expand the same table.
void Parceler::route(const messageTypes::DispatcherRequestMessage& request)
{
    const std::string& topic = request.Topic;
// For the row of oaCertTopic this becomes a test for that text, followed by serveCached(request,
// oa.cert, &typedefs::OACerter::OACert).
#define KYV_ROUTE(name, Stem, Role, slot) \
    if (topic == name) return serveCached(request, oa.slot, &typedefs::Role::Stem);
    KYV_PARCELER_CACHED_TOPICS(KYV_ROUTE)
#undef KYV_ROUTE
#define KYV_ROUTE(name, Stem, Role, slot) \
    if (topic == name) return serveAPI(request, oa.slot, &typedefs::Role::Stem);
    KYV_PARCELER_API_TOPICS(KYV_ROUTE)
#undef KYV_ROUTE
#define KYV_ROUTE(name, Stem, Role, slot) \
    if (topic == name) return serveSASE(request, sase.slot, &typedefs::Role::Stem);
    KYV_PARCELER_SASE_TOPICS(KYV_ROUTE)
#undef KYV_ROUTE
    if (topic == SASECreateAdapterTopic) {
        // The record is checked for its type only; its context and data are not handed to
        // CreateAdapter.
        if (!recordOf<SASERequestMessage>(request)) return refuse<SASEResponseMessage>(request, "invalid request type");
        if (!sase.saseCreateAdapter) return refuse<SASEResponseMessage>(request, "no handler for topic");
        return replySASE(request, {{}, sase.saseCreateAdapter->CreateAdapter()});
    }
    if (topic == collectLogsTopic) {
        const auto* req = recordOf<collectLogsReqMsg>(request);
        if (!req) return refuse<collectLogsRspMsg>(request, "invalid request type");
        if (!logs.collectLogs) return refuse<collectLogsRspMsg>(request, "no handler for topic");
        CollectLogsResult r = logs.collectLogs->CollectLogs(orBackground(req->ctx), req->desktopPath);
        request.ResponseChan->tryPush(collectLogsRspMsg{r.desktopPath, r.zippedLogsPath, r.err});
        return;
    }
    if (topic == collectElasticLogs) {
        const auto* req = recordOf<collectElasticLogsReqMsg>(request);
        if (!req) return refuse<collectElasticLogsRspMsg>(request, "invalid request type");
        if (!logs.collectElasticLogs) return refuse<collectElasticLogsRspMsg>(request, "no handler for topic");
        request.ResponseChan->tryPush(collectElasticLogsRspMsg{logs.collectElasticLogs->CollectElasticLogs(orBackground(req->ctx))});
        return;
    }
    if (topic == networkStateTopic) {
        const auto* req = recordOf<networkStateReqMsg>(request);
        if (!req) return refuse<networkStateRspMsg>(request, "invalid request type");
        if (!network.networkState) return refuse<networkStateRspMsg>(request, "no handler for topic");
        // The role returns a bare record with no error of its own, so the error field is always
        // empty in this reply.
        request.ResponseChan->tryPush(networkStateRspMsg{network.networkState->NetworkState(orBackground(req->ctx)), {}});
        return;
    }
    // Only a topic bound by a register operation reaches this endpoint, so
    // this answers requests of a topic this endpoint does not know.
    refuse<oaConfigRspMsg>(request, "no handler for topic");
}

} // namespace kyv::agent::parceler
