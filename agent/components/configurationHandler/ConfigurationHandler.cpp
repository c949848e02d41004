/*
 * Answers configuration requests from the cache, then from the back end, then from an outdated
 * entry, while a background refresh goes on trying. Start opens the store, registers the handlers
 * and runs the serving thread, which also shuts everything down in order once Serve returns. A
 * refresh uses two threads, one making the call and one waiting for its result or a cancellation.
 * They meet the request path in the ltr table, which maps an API to its current refresh, and in
 * the counter that shutdown waits on.
 */
#include "agent/components/configurationHandler/ConfigurationHandler.h"

#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"
#include "agent/messenger/broker/Waiter.h"

namespace kyv::agent::configurationHandler {

std::shared_ptr<ConfigurationHandler> ConfigurationHandler::New(std::shared_ptr<parceler::Parceler> handler,
                                                                std::shared_ptr<parceler::Parceler> requester,
                                                                std::string apiCacheDbFilename, Options options)
{
    return std::make_shared<ConfigurationHandler>(std::move(handler), std::move(requester), std::move(apiCacheDbFilename),
                                                  std::move(options));
}

// apiCacheDb is declared before options_ and so is initialised first; options.now is therefore
// copied before options is moved from.
ConfigurationHandler::ConfigurationHandler(std::shared_ptr<parceler::Parceler> handler,
                                           std::shared_ptr<parceler::Parceler> requester, std::string apiCacheDbFilename,
                                           Options options)
    : apiCacheDb(options.now), apiCacheDbFilename(std::move(apiCacheDbFilename)), options_(std::move(options)),
      handler(std::move(handler)), requester(std::move(requester))
{
}

ConfigurationHandler::~ConfigurationHandler()
{
    // The serving thread uses this object through a plain pointer, so it must end before the
    // members go. The join lasts until Serve has returned and the shutdown steps are done.
    if (serving_.joinable()) serving_.join();
    apiCacheDb.Stop();
}

Error ConfigurationHandler::registerHandlers()
{
    auto& p = *handler;
    // The braced list is built in full before the loop starts, so all registrations are attempted
    // even when an early one fails; the first error is the one reported.
    for (Error err : {p.RegisterOAAnalyze(this), p.RegisterOACert(this), p.RegisterOAConCert(this), p.RegisterOAHome(this),
                      p.RegisterOALZT(this), p.RegisterOAPollTime(this), p.RegisterOAServerName(this),
                      p.RegisterOATunnelWFP(this), p.RegisterOAStatistics(this), p.RegisterOAWireguard(this),
                      p.RegisterOAOVPN(this), p.RegisterOASubscription(this), p.RegisterOAIdentity(this)}) {
        if (err) return err;
    }
    return {};
}

Error ConfigurationHandler::Start(const ContextPtr& ctx)
{
    {
        std::lock_guard lock(ltr.mtx);
        ltr.api.clear();
    }
    // The store opens before the first request can arrive.
    if (Error err = apiCacheDb.Setup(apiCacheDbFilename)) {
        // Firing stopped on the failure paths too releases whoever waits on Stopped(), as no
        // serving thread will do it.
        stopped->fire();
        return Error::make("issue with starting cache DB: " + err.text(), err);
    }
    if (Error err = registerHandlers()) {
        apiCacheDb.Stop();
        stopped->fire();
        return Error::make("issue with starting config handler, may not be able to handle all requests: " + err.text(), err);
    }
    serving_ = logger::go("ConfigurationHandler", [this, ctx] {
        // Serve returns once every request it started has replied; then no
        // refresh may outlive the store it writes to.
        handler->Serve(ctx, concurrency);
        // Cancelling comes before the wait, or the wait could use up its whole time on calls that
        // nobody told to stop.
        cancelAllLongTermRequest();
        {
            std::unique_lock lock(refreshMu_);
            // The wait is bounded because a back-end call may be slow to notice the cancellation.
            // A refresh that finishes after the store is closed gets an error from SetCache.
            refreshCv_.wait_for(lock, options_.refreshStopWait, [this] { return refreshes_ == 0; });
        }
        apiCacheDb.Stop();
        stopped->fire();
    });
    return {};
}

// Counts threads, not requests: a refresh whose back-end call is still running counts as 2, the
// waiting thread and its worker.
int ConfigurationHandler::runningRefreshes() const
{
    std::lock_guard lock(refreshMu_);
    return refreshes_;
}

// Three hits in four requests give 75.0. Requests sent through sendUncached count in the total and
// so lower the figure.
double ConfigurationHandler::cacheHitPercent() const
{
    const auto total = requests.load();
    return total == 0 ? 0.0 : static_cast<double>(cacheHits.load()) / static_cast<double>(total) * 100.0;
}

BytesResult ConfigurationHandler::getConfigResponse(const ContextPtr& ctx, const std::string& apiName,
                                                    const oaAPIRequester& call, const Bytes& body, bool refreshCache)
{
    logger::debug(apiName + ": recieved request for config");
    if (refreshCache) logger::debug(apiName + ": cache should be refreshed");
    BytesResult result = getConfig(ctx, apiName, call, body, refreshCache);
    if (result.err) result.err = Error::make(apiName + ": failed to get configuration: " + result.err.text(), result.err);
    return result;
}

BytesResult ConfigurationHandler::requestConfigShortterm(const ContextPtr& ctx, const oaAPIRequester& call, const Bytes& body)
{
    // The limit reaches the call through its context; cancel() then releases the context once the
    // call has returned.
    auto [shortCtx, cancel] = Context::withTimeout(ctx, options_.shortRequestDuration);
    BytesResult result = call(shortCtx, body);
    cancel();
    return result;
}

// Neither reads nor writes the cache and starts no background refresh, so a failure goes straight
// back to the caller.
BytesResult ConfigurationHandler::sendUncached(const ContextPtr& ctx, const std::string& apiName, const oaAPIRequester& call,
                                               const Bytes& body)
{
    requests++;
    BytesResult result = requestConfigShortterm(ctx, call, body);
    if (!result.err) logger::info("getConfig: returning config request", {{"api", apiName}});
    return result;
}

BytesResult ConfigurationHandler::getConfig(const ContextPtr& ctx, const std::string& apiName, const oaAPIRequester& call,
                                            const Bytes& body, bool refreshCache)
{
    requests++;
    // Marking comes before the lookup, so the existing entry is no longer valid but can still be
    // returned if the back end fails.
    if (refreshCache) apiCacheDb.InvalidateCacheForAPI(apiName);
    CacheResult cached = apiCacheDb.GetCache(apiName, body);
    if (!cached.err) {
        cacheHits++;
        logger::info("getConfig: returning valid cache", {{"api", apiName}, {"cacheHitPercent", cacheHitPercent()}});
        return {cached.data.value_or(Bytes{}), {}};
    }
    logger::warn("getConfig: cache miss", {{"err", cached.err}, {"cacheHitPercent", cacheHitPercent()}});
    // Id 0 matches whichever refresh is current, as real ids start at 1. This request now asks the
    // back end itself, so the older refresh is dropped.
    cancelLongTermRequest(apiName, 0);

    BytesResult fresh = requestConfigShortterm(ctx, call, body);
    if (!fresh.err) {
        // A failed store is only logged, since the caller can still be given the fresh reply.
        if (Error err = apiCacheDb.SetCache(apiName, body, fresh.value))
            logger::error("getConfig: failed to update cache", {{"api", apiName}, {"err", err}});
        logger::info("getConfig: returning config request", {{"api", apiName}});
        return fresh;
    }

    // The refresh starts whether or not a fallback exists, so a later request may find a valid
    // entry.
    startLongTermRequest(apiName, call, body);
    if (!cached.err.is(ErrInvalidCache())) {
        logger::error("getConfig: failed to retrieve cached and request config",
                      {{"api", apiName}, {"errCache", cached.err}, {"errRequest", fresh.err}});
        return {{}, Error::make("getConfig: failed to retrieve cached and request config: " + apiName + ": " +
                                    cached.err.text() + ": " + fresh.err.text(),
                                fresh.err)};
    }
    cacheOnError++;
    logger::warn("getConfig: failed to request config",
                 {{"api", apiName}, {"error", fresh.err}, {"cacheError", cached.err}, {"cacheOnError", cacheOnError.load()}});
    return {cached.data.value_or(Bytes{}), {}};
}

void ConfigurationHandler::startLongTermRequest(const std::string& apiName, const oaAPIRequester& call, const Bytes& body)
{
    const std::uint64_t id = ++longTermReqCount;
    auto stop = std::make_shared<broker::OneShot>();
    {
        std::lock_guard lock(ltr.mtx);
        // The entry is in place before the thread starts, so a quick refresh finds its own entry
        // to remove and a cancellation can reach it from the outset.
        ltr.api[apiName] = {stop, id};
    }
    logger::warn("creating longterm request", {{"api", apiName}, {"ltrcount", id}});
    goRefresh("config refresh", [this, apiName, call, body, stop, id] { requestConfigLongTerm(apiName, call, body, stop, id); });
}

void ConfigurationHandler::goRefresh(const char* name, std::function<void()> body)
{
    {
        // Counting on the calling thread leaves no gap in which shutdown could see zero while a
        // thread is about to start.
        std::lock_guard lock(refreshMu_);
        ++refreshes_;
    }
    // shared_from_this throws unless a shared_ptr owns the handler. The copy held by the thread
    // keeps the handler alive, and it is released only after the lock inside has been dropped.
    auto self = shared_from_this();
    logger::go(name, [self, body = std::move(body)] {
        body();
        std::lock_guard lock(self->refreshMu_);
        --self->refreshes_;
        self->refreshCv_.notify_all();
    }).detach();
}

void ConfigurationHandler::requestConfigLongTerm(const std::string& apiName, const oaAPIRequester& call, const Bytes& body,
                                                 const broker::OneShotPtr& stop, std::uint64_t id)
{
    // The context does not descend from the request's own, which may end long before this call
    // does.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto done = std::make_shared<broker::OneShot>();
    auto result = std::make_shared<BytesResult>();
    // The call blocks, so it gets its own thread and this one can leave as soon as stop fires.
    // done and result are shared because the worker may still write to them after this method has
    // returned.
    goRefresh("config refresh worker", [call, body, ctx, done, result] {
        *result = call(ctx, body);
        done->fire();
    });

    broker::Waiter waiter;
    waiter.on(done).on(stop);
    waiter.wait([&] { return done->fired() || stop->fired(); });
    // A finished call wins if both signals have fired. result is read only after done, which the
    // worker fires once the write is complete.
    if (!done->fired()) {
        logger::info("requestConfigLongTerm: canceled", {{"api", apiName}});
        cancel();
        return;
    }
    // Removes this refresh's own entry; if a newer refresh has taken the place, the ids differ and
    // that one is left alone.
    cancelLongTermRequest(apiName, id);
    if (result->err) {
        logger::info("requestConfigLongTerm: failed", {{"api", apiName}, {"error", result->err}});
    } else if (Error err = apiCacheDb.SetCache(apiName, body, result->value)) {
        logger::error("getConfig: failed to update cache", {{"api", apiName}, {"error", err}});
    } else {
        logger::info("requestConfigLongTerm: updated configuration cache.", {{"api", apiName}});
    }
    cancel();
}

// With id 0 it cancels the current refresh of the API, otherwise only the one with that id.
// Finding nothing is normal, for example after cancelAllLongTermRequest.
void ConfigurationHandler::cancelLongTermRequest(const std::string& apiName, std::uint64_t id)
{
    std::lock_guard lock(ltr.mtx);
    auto it = ltr.api.find(apiName);
    if (it == ltr.api.end() || (id != 0 && id != it->second.id)) return;
    logger::debug("cancelLongTermRequest: cancelling long running request", {{"api", apiName}});
    it->second.stop->fire();
    ltr.api.erase(it);
}

void ConfigurationHandler::cancelAllLongTermRequest()
{
    std::lock_guard lock(ltr.mtx);
    // Firing only signals the waiting threads, which then cancel their own calls; this method does
    // not wait for them.
    for (auto& [apiName, entry] : ltr.api) {
        logger::debug("cancelAllLongTermRequest: cancelling long running request", {{"api", apiName}});
        entry.stop->fire();
    }
    ltr.api.clear();
}

} // namespace kyv::agent::configurationHandler
