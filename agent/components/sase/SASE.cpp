/*
 * Answers the tunnel requests that arrive through the parceler and passes the work to a WireGuard
 * engine. Start builds the engine, registers the handlers and then serves on a thread of its own.
 * The handlers share one state word, m_saseState: a connect first brings it to disconnected and
 * then to connecting, the engine gets its address for the bring-up and the undo, and the status
 * and stats requests answer from it.
 */
#include "agent/components/sase/SASE.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "agent/components/sase/WireGuardManagement.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"

namespace kyv::agent::sase {

std::string encodeSaseStats(const saseStats& stats)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("lastHandshake");
    writer.Uint64(stats.lastHandshake);
    writer.Key("rx");
    writer.Uint64(stats.rx);
    writer.Key("tx");
    writer.Uint64(stats.tx);
    writer.Key("ip");
    // The length is passed along so that the text is written whole, even with a zero byte inside.
    writer.String(stats.ip.c_str(), static_cast<rapidjson::SizeType>(stats.ip.size()));
    writer.Key("port");
    writer.Uint(stats.port);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::shared_ptr<SASE> SASE::New(std::shared_ptr<parceler::Parceler> regHandler, Options options)
{
    return std::make_shared<SASE>(std::move(regHandler), std::move(options));
}

SASE::SASE(std::shared_ptr<parceler::Parceler> regHandler, Options options)
    : m_regHandler(std::move(regHandler)), m_options(std::move(options))
{
    // Without a factory in the options the real WireGuard engine is used, so Start can call
    // newEngine without a check.
    if (!m_options.newEngine)
        m_options.newEngine = [](const ContextPtr& ctx) -> std::unique_ptr<WireGuardHandler> {
            return std::make_unique<wireGuardManagement>(ctx, wireGuardManagementOptions{});
        };
}

SASE::~SASE()
{
    // The serving thread uses this object's members, so it must end before they are destroyed. The
    // destructor blocks until Serve returns; if Start never got as far as the thread, there is
    // nothing to join.
    if (m_serving.joinable()) m_serving.join();
}

Error SASE::Start(const ContextPtr& ctx)
{
    logger::info("SASE: Starting component");
    // The engine has to exist before the handlers are registered, because they use it without a
    // null check.
    m_wireGuardManager = m_options.newEngine(ctx);
    if (Error err = registerHandlers())
        return Error::make("issue with starting handler, may not be able to handle all requests: " + err.text(), err);
    // Reached only once all handlers are registered. m_stopped fires after Serve has returned, so
    // whoever waits on it knows that no more requests are being served from here.
    m_serving = logger::go("SASE serve", [this, ctx] {
        m_regHandler->Serve(ctx, 1);
        logger::debug("SASE.Start: Serve exited");
        m_stopped->fire();
    });
    return {};
}

// Stops at the first registration that fails; the ones before it are not undone.
Error SASE::registerHandlers()
{
    if (Error err = m_regHandler->RegisterSASEConnect(this)) return err;
    if (Error err = m_regHandler->RegisterSASEDisconnect(this)) return err;
    if (Error err = m_regHandler->RegisterSASEGetConnectStatus(this)) return err;
    if (Error err = m_regHandler->RegisterSASEGetStats(this)) return err;
    return m_regHandler->RegisterSASECreateAdapter(this);
}

typedefs::BytesResult SASE::SASEConnect(const ContextPtr& ctx, const typedefs::Bytes& body)
{
    logger::debug("SASEConnect");
    if (auto ended = HandleContextError(ctx, "SASEConnect"); ended.ended) return {ended.reply, ended.err};
    if (m_saseState.Load() != ssDisconnected) {
        // The reply is ignored and the state read again instead, since that is what decides
        // whether a new tunnel may start.
        SASEDisconnect(ctx, {});
        if (m_saseState.Load() != ssDisconnected) return {"FAIL", Error::make("SASEConnect: Not disconnected")};
    }
    // The configuration is parsed before the state changes, so a bad body leaves the state
    // disconnected.
    auto config = wireguardfileToConfig(body);
    if (config.err) return {"FAIL", Error::make("SASEConnect: failed to handle API: " + config.err.text(), config.err)};
    // Set before Connect, so that a status or disconnect request arriving meanwhile sees a
    // bring-up in progress.
    m_saseState.Store(ssConnecting);
    if (Error err = m_wireGuardManager->Connect(ctx, config.value, &m_saseState)) {
        logger::debug("SASEConnect: fail", {{"err", err}});
        HandleContextError(ctx, "SASEConnect");
        return {"FAIL", Error::make("SASEConnect: failed to connect: " + err.text(), err)};
    }
    logger::debug("SASEConnect success");
    // Says only that Connect returned without an error; SASEGetConnectStatus gives the outcome
    // from the state word.
    return {"SUCCESS", {}};
}

// Looks at the state again and again until it is disconnected, pausing while another bring-up or
// undo is under way. The number of looks is limited, after which the engine is told to disconnect
// whatever the state. An ended context stops it earlier, with that context's reply.
typedefs::BytesResult SASE::SASEDisconnect(const ContextPtr& ctx, const typedefs::Bytes&)
{
    if (auto ended = HandleContextError(ctx, "SASEDisconnect"); ended.ended) return {ended.reply, ended.err};
    logger::debug("SASEDisconnect: Starting");
    // A bring-up or undo in progress is looked at again once the state word
    // moves on, not only after the whole pause.
    const auto pause = [&](std::uint64_t seen) {
        if (m_options.wait)
            m_options.wait(ctx, m_options.retryWait);
        else
            m_saseState.waitWhile(seen, ctx, m_options.retryWait);
    };
    int retryCount = 0;
    for (;;) {
        if (auto ended = HandleContextError(ctx, "SASEDisconnect"); ended.ended) return {ended.reply, ended.err};
        // The count goes up once per look at the state. If maxRetries were 3, the state would be
        // examined three times and the fourth round would force the disconnect.
        if (retryCount > maxRetries - 1) {
            logger::error("SASEDisconnect: Exceeded maximum retry attempts", {{"maxRetries", maxRetries}});
            m_wireGuardManager->Disconnect(&m_saseState);
            m_saseState.Store(ssDisconnected);
            break;
        }
        // Read once per round, so that the pause waits on the same value the branches tested; a
        // change in between then ends the wait at once.
        const std::uint64_t state = m_saseState.Load();
        ++retryCount;
        if (state == ssDisconnected) {
            logger::debug("SASEDisconnect: Already disconnected");
            break;
        }
        if (state == ssDisconnecting) {
            logger::debug("SASEDisconnect: Already disconnecting, waiting...", {{"retryCount", retryCount}, {"maxRetries", maxRetries}});
            pause(state);
            continue;
        }
        if (state == ssConnecting) {
            logger::debug("SASEDisconnect: Disconnect when connecting: waiting...", {{"retryCount", retryCount}, {"maxRetries", maxRetries}});
            pause(state);
            continue;
        }
        if (state == ssConnected) {
            logger::debug("SASEDisconnect: Disconnecting from connected state");
            m_wireGuardManager->Disconnect(&m_saseState);
            // Stored only after Disconnect has returned, so that a following connect does not
            // start while the engine is still taking the tunnel down.
            m_saseState.Store(ssDisconnected);
            logger::debug("SASEDisconnect: SUCCESS");
            break;
        }
        logger::debug("SASEDisconnect: Unknown state, attempting disconnect", {{"state", state}});
        m_wireGuardManager->Disconnect(&m_saseState);
        m_saseState.Store(ssDisconnected);
        break;
    }
    return {"SUCCESS", {}};
}

typedefs::BytesResult SASE::SASEGetConnectStatus(const ContextPtr& ctx, const typedefs::Bytes&)
{
    // The core asks at once after its connect and then only every few
    // seconds: a bring-up's second part usually ends between two asks, so
    // the answer waits for its outcome (bounded) instead of the core
    // learning it at the next ask.
    logger::debug("SASEGetConnectStatus:", {{"status", m_saseState.Load()}});
    // Returns at once unless the state is connecting. If the hold runs out first, the state is
    // still ssConnecting and the answer is CONNECTING. A tunnel being taken down has no case of
    // its own and is reported as UNKNOWN.
    const std::uint64_t state = m_saseState.waitWhile(ssConnecting, ctx, m_options.statusHold);
    switch (state) {
    case ssDisconnected:
        return {"FAIL", {}};
    case ssConnected:
        return {"SUCCESS", {}};
    case ssConnecting:
        return {"CONNECTING", {}};
    default:
        return {"UNKNOWN", {}};
    }
}

typedefs::BytesResult SASE::SASEGetStats(const ContextPtr&, const typedefs::Bytes&)
{
    // Checked first, so the engine is asked for figures only while a tunnel is up.
    if (m_saseState.Load() != ssConnected) return {{}, Error::make("SASEGetStats: called when not connected")};
    auto stats = m_wireGuardManager->GetStats();
    if (stats.err) return {{}, Error::make("SASEGetStats: failed to retrieve wireguard stats: " + stats.err.text(), stats.err)};
    return {encodeSaseStats(stats.value), {}};
}

Error SASE::CreateAdapter()
{
    // The engine is created in Start, so this must not be called before it.
    return m_wireGuardManager->RecreateAdapter();
}

} // namespace kyv::agent::sase
