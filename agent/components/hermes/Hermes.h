#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/components/hermes/Backoff.h"
#include "agent/components/hermes/HttpProvider.h"
#include "agent/components/subsystem/Subsystemer.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/messenger/parceler/Parceler.h"
#include "agent/typedefs/Roles.h"

namespace kyv::agent::hermes {

using typedefs::Bytes;
using typedefs::BytesResult;

// The body of a GET row read as query parameters ("a=1&b=2").
Result<httpapi::QueryParams> bodyToQueryParams(const Bytes& body);

// The component through which every other one reaches the back end: one bus
// topic per back-end API, each request retried under the API's back-off for
// as long as its caller's context lasts.
class Hermes :
#define KYV_ROLE(topic, Stem, Role, slot) public typedefs::Role,
    KYV_PARCELER_API_TOPICS(KYV_ROLE)
#undef KYV_ROLE
    public subsystem::Subsystemer {
public:
    static constexpr int kConcurrency = 32;
    static constexpr const char* kDownloadFolder = globalconsts::kTempFolder;

    struct Options {
        std::chrono::steady_clock::duration maxGetPostReqDuration = std::chrono::seconds(30);
        int downloadTimeoutSeconds = 300;
        // Windows text of the folder that holds downloads; only the service may write it.
        std::string downloadFolder = kDownloadFolder;
        backoffManager::Options backoff;
    };

    using UDIDFunc = std::function<Result<std::string>()>;

    // The agent's requester: its own endpoint on the bus, the shared client,
    // the registry's device identifier.
    static std::shared_ptr<Hermes> New(std::shared_ptr<messageTypes::Dispatcher> dispatch,
                                       std::shared_ptr<const httpapi::HTTPAPI> api);

    Hermes(std::shared_ptr<parceler::Parceler> regHandler, std::shared_ptr<HTTPAPIer> httpapi, UDIDFunc udid);
    Hermes(std::shared_ptr<parceler::Parceler> regHandler, std::shared_ptr<HTTPAPIer> httpapi, UDIDFunc udid,
           Options options);
    ~Hermes() override;

    std::string Name() const override { return "Hermes"; }
    Error Start(const ContextPtr& ctx) override;
    broker::OneShotPtr Stopped() const override { return stopped; }

#define KYV_OPERATION(topic, Stem, Role, slot) BytesResult Stem(const ContextPtr& ctx, const Bytes& body) override;
    KYV_PARCELER_API_TOPICS(KYV_OPERATION)
#undef KYV_OPERATION

    backoffManager& backoff() { return bm; }

private:
    BytesResult getAPI(const ContextPtr& ctx, const std::string& key, const std::string& path, const Bytes& body);
    BytesResult postAPI(const ContextPtr& ctx, const std::string& key, const std::string& path, const Bytes& body,
                        const std::string& contentType);
    // Attempts under the key's back-off until one succeeds, an error that is
    // not worth retrying comes back, or the caller's context ends.
    BytesResult retryLoop(const ContextPtr& ctx, const std::string& key, const std::string& path, const std::string& flow,
                          const std::function<Result<Bytes>(const ContextPtr&)>& remote);
    BytesResult downloadAPI(const ContextPtr& ctx, const Bytes& body);
    // False when the caller's context ended during the wait.
    bool checkAndWaitOnExistingBackoff(const ContextPtr& ctx, const std::string& key);
    Result<std::string> createTempFile();

    broker::OneShotPtr stopped = std::make_shared<broker::OneShot>();
    backoffManager bm;
    std::shared_ptr<parceler::Parceler> regHandler;
    std::shared_ptr<HTTPAPIer> httpapi;
    UDIDFunc udid;
    Options options_;
    std::thread serving_;
};

} // namespace kyv::agent::hermes
