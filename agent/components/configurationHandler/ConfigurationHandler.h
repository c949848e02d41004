#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/components/configurationHandler/ApiCacheDb.h"
#include "agent/components/subsystem/Subsystemer.h"
#include "agent/messenger/parceler/Parceler.h"
#include "agent/typedefs/Roles.h"

namespace kyv::agent::configurationHandler {

using typedefs::BytesResult;

// A bound back-end call of the requester.
using oaAPIRequester = std::function<BytesResult(const ContextPtr&, const Bytes&)>;

struct ConfigurationHandlerOptions {
    std::chrono::steady_clock::duration shortRequestDuration = std::chrono::seconds(10);
    // How long the end of the component waits for cancelled refreshes.
    std::chrono::steady_clock::duration refreshStopWait = std::chrono::milliseconds(1500);
    ApiCacheDb::Clock now = [] { return sys::WallClock::Now(); };
};

// Answers the core service's configuration requests from the encrypted cache
// while an entry is valid, otherwise from the back end within a short time,
// falling back to a still usable entry and refreshing it in the background.
// Make it with New: background refreshes keep the handler alive.
class ConfigurationHandler :
#define KYV_ROLE(topic, Stem, Role, slot) public typedefs::Role,
    KYV_PARCELER_CACHED_TOPICS(KYV_ROLE)
#undef KYV_ROLE
    public subsystem::Subsystemer,
    public std::enable_shared_from_this<ConfigurationHandler> {
public:
    static constexpr int concurrency = 16;

    using Options = ConfigurationHandlerOptions;

    static std::shared_ptr<ConfigurationHandler> New(std::shared_ptr<parceler::Parceler> handler,
                                                     std::shared_ptr<parceler::Parceler> requester,
                                                     std::string apiCacheDbFilename, Options options = {});
    ConfigurationHandler(std::shared_ptr<parceler::Parceler> handler, std::shared_ptr<parceler::Parceler> requester,
                         std::string apiCacheDbFilename, Options options);
    ~ConfigurationHandler() override;

    void SetApiCacheDbFilename(std::string path) { apiCacheDbFilename = std::move(path); }

    std::string Name() const override { return "ConfigurationHandler"; }
    Error Start(const ContextPtr& ctx) override;
    broker::OneShotPtr Stopped() const override { return stopped; }

#define KYV_OPERATION(topic, Stem, Role, slot) \
    BytesResult Stem(const ContextPtr& ctx, const Bytes& data, bool refreshCache) override;
    KYV_PARCELER_CACHED_TOPICS(KYV_OPERATION)
#undef KYV_OPERATION

    ApiCacheDb& cache() { return apiCacheDb; }
    // Background refreshes whose threads are still running.
    int runningRefreshes() const;

private:
    struct longTermApiReq {
        broker::OneShotPtr stop;
        std::uint64_t id = 0;
    };

    Error registerHandlers();
    BytesResult getConfigResponse(const ContextPtr& ctx, const std::string& apiName, const oaAPIRequester& call,
                                  const Bytes& body, bool refreshCache);
    BytesResult getConfig(const ContextPtr& ctx, const std::string& apiName, const oaAPIRequester& call,
                          const Bytes& body, bool refreshCache);
    // Uploads that must reach the back end every time.
    BytesResult sendUncached(const ContextPtr& ctx, const std::string& apiName, const oaAPIRequester& call,
                             const Bytes& body);
    BytesResult requestConfigShortterm(const ContextPtr& ctx, const oaAPIRequester& call, const Bytes& body);
    void startLongTermRequest(const std::string& apiName, const oaAPIRequester& call, const Bytes& body);
    void requestConfigLongTerm(const std::string& apiName, const oaAPIRequester& call, const Bytes& body,
                               const broker::OneShotPtr& stop, std::uint64_t id);
    void cancelLongTermRequest(const std::string& apiName, std::uint64_t id);
    void cancelAllLongTermRequest();
    // Runs body on a thread of its own that holds the handler and counts as a running refresh.
    void goRefresh(const char* name, std::function<void()> body);
    double cacheHitPercent() const;

    ApiCacheDb apiCacheDb;
    std::string apiCacheDbFilename;
    Options options_;
    std::shared_ptr<parceler::Parceler> handler;
    std::shared_ptr<parceler::Parceler> requester;
    struct {
        std::mutex mtx;
        std::map<std::string, longTermApiReq> api;
    } ltr;
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> cacheHits{0};
    std::atomic<std::uint64_t> cacheOnError{0};
    std::atomic<std::uint64_t> longTermReqCount{0};
    broker::OneShotPtr stopped = std::make_shared<broker::OneShot>();
    std::thread serving_;

    mutable std::mutex refreshMu_;
    std::condition_variable refreshCv_;
    int refreshes_ = 0;
};

} // namespace kyv::agent::configurationHandler
