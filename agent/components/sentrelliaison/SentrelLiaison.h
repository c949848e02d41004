#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agent/components/sentrelliaison/BridgeServer.h"
#include "agent/components/sentrelliaison/PortHunt.h"
#include "agent/components/sentrelliaison/Requester.h"
#include "agent/components/subsystem/Subsystemer.h"
#include "agent/messenger/broker/OneShot.h"

namespace kyv::agent::sentrelliaison {

// The local HTTPS bridge through which the core service reaches the agent:
// every route turns one request of the core into one request on the bus.
class SentrelLiaison : public subsystem::Subsystemer {
public:
    using udider = std::function<Result<std::string>()>;
    using getSharedPorter = std::function<std::int64_t()>;
    using setSharedPorter = std::function<Error(std::int64_t)>;
    using setSharedSecreter = std::function<Error(const std::string&)>;

    static constexpr std::chrono::seconds udidWaitTime{5};

    struct Options {
        // Also the interval of the wait for the configuration handler.
        std::chrono::steady_clock::duration udidWaitTime = SentrelLiaison::udidWaitTime;
        std::shared_ptr<PortHunt> hunt = PortHunt::processWide();
        BridgeServer::Limits limits;
    };

    SentrelLiaison(std::shared_ptr<Requester> req, udider udid, getSharedPorter getSharedPort,
                   setSharedPorter setSharedPort, setSharedSecreter setSharedSecret, broker::OneShotPtr shutdownCalled);
    SentrelLiaison(std::shared_ptr<Requester> req, udider udid, getSharedPorter getSharedPort,
                   setSharedPorter setSharedPort, setSharedSecreter setSharedSecret, broker::OneShotPtr shutdownCalled,
                   Options options);
    ~SentrelLiaison() override;

    // The agent's bridge: its own client endpoint on the bus and the agent settings.
    static std::shared_ptr<SentrelLiaison> New(std::shared_ptr<messageTypes::Dispatcher> dispatch);

    std::string Name() const override { return "SentrelLiaison"; }
    Error Start(const ContextPtr& ctx) override;
    broker::OneShotPtr Stopped() const override { return stopped; }

private:
    using configRequest = BytesResult (Requester::*)(const ContextPtr&, const Bytes&, bool);
    using apiRequest = BytesResult (Requester::*)(const ContextPtr&, const Bytes&);
    using Route = std::function<void(BridgeReply&, BridgeRequest&)>;

    struct ServerCerts {
        TlsCertificate certificate;
        std::string ca;
    };

    void runServer(const ContextPtr& ctx);
    Result<std::string> waitForUdid(const ContextPtr& ctx);
    Result<ServerCerts> certsToTLSCert(const ContextPtr& ctx);
    Error setupSecrects(const std::string& udid, const std::string& ca);
    Error encryptAndSaveSharedSetting(const std::string& udid, const std::string& plainData);
    void listenAndServeTLS(BridgeServer& server);

    // Routes.
    BridgeServer::Handler setHTTPHandlers();
    Error preServe(BridgeReply& w, BridgeRequest& r);
    bool authorized(const BridgeRequest& r) const;
    Error handleConfigurationRequests(const ContextPtr& ctx, BridgeReply& w, BridgeRequest& r, configRequest call);
    Error handleOldAgentRequest(const ContextPtr& ctx, BridgeReply& w, BridgeRequest& r, apiRequest call);
    void postServeFail(BridgeReply& w, BridgeRequest& r, const Error& err);
    void collectLogs(BridgeReply& w, BridgeRequest& r);
    void heartbeat(BridgeReply& w, BridgeRequest& r);
    void saseHandler(BridgeReply& w, BridgeRequest& r);
    void shutdown(BridgeReply& w, BridgeRequest& r);
    void testhook(BridgeReply& w, BridgeRequest& r);

    std::string kyvAgentQuellixAuth;
    std::shared_ptr<Requester> req;
    udider udid;
    getSharedPorter getSharedPort;
    setSharedPorter setSharedPort;
    setSharedSecreter setSharedSecret;
    broker::OneShotPtr stopped = std::make_shared<broker::OneShot>();
    broker::OneShotPtr shutdownCalled;
    Options options_;
    std::map<std::string, Route> routes_;
    std::thread thread_;
};

} // namespace kyv::agent::sentrelliaison
