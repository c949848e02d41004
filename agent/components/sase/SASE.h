#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/components/sase/SaseState.h"
#include "agent/components/sase/WireGuardHandler.h"
#include "agent/components/subsystem/Subsystemer.h"
#include "agent/messenger/parceler/Parceler.h"
#include "agent/typedefs/Roles.h"

namespace kyv::agent::sase {

struct SASEOptions {
    // Makes the bring-up engine when the component starts.
    std::function<std::unique_ptr<WireGuardHandler>(const ContextPtr&)> newEngine;
    // The longest pause between a disconnect's looks at a bring-up or undo in
    // progress; a change of the state word ends it sooner.
    std::chrono::milliseconds retryWait{10000};
    // Replaces that pause (tests count the pauses with it).
    std::function<void(const ContextPtr&, std::chrono::milliseconds)> wait;
    // How long a status request made while a bring-up runs waits for its
    // outcome before it answers "CONNECTING".
    std::chrono::milliseconds statusHold{5000};
};

// The tunnel component: it serves the bridge's tunnel topics one request at
// a time, keeps the tunnel's state word and hands the work to its bring-up
// engine, answering with the short status words the core service polls.
class SASE : public subsystem::Subsystemer,
             public typedefs::SASEConnecter,
             public typedefs::SASEDisconnecter,
             public typedefs::SASEGetConnectStatuser,
             public typedefs::SASEGetStatser,
             public typedefs::SASECreateAdapter {
public:
    using Options = SASEOptions;

    static constexpr int maxRetries = 6;

    static std::shared_ptr<SASE> New(std::shared_ptr<parceler::Parceler> regHandler, Options options = {});
    SASE(std::shared_ptr<parceler::Parceler> regHandler, Options options);
    ~SASE() override;

    std::string Name() const override { return "SASE"; }
    Error Start(const ContextPtr& ctx) override;
    broker::OneShotPtr Stopped() const override { return m_stopped; }

    typedefs::BytesResult SASEConnect(const ContextPtr& ctx, const typedefs::Bytes& body) override;
    typedefs::BytesResult SASEDisconnect(const ContextPtr& ctx, const typedefs::Bytes& body) override;
    typedefs::BytesResult SASEGetConnectStatus(const ContextPtr& ctx, const typedefs::Bytes& body) override;
    typedefs::BytesResult SASEGetStats(const ContextPtr& ctx, const typedefs::Bytes& body) override;
    Error CreateAdapter() override;

    std::uint64_t state() const { return m_saseState.Load(); }

private:
    Error registerHandlers();

    AtomicSaseState m_saseState;
    broker::OneShotPtr m_stopped = std::make_shared<broker::OneShot>();
    std::shared_ptr<parceler::Parceler> m_regHandler;
    std::unique_ptr<WireGuardHandler> m_wireGuardManager;
    Options m_options;
    std::thread m_serving;
};

// The statistics reply, members in their order.
std::string encodeSaseStats(const saseStats& stats);

} // namespace kyv::agent::sase
