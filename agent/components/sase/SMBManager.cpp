/*
 * Runs the PowerShell commands that read and set SMB multichannel, with changes carried out by a
 * single worker thread. A disable or restore request becomes a change record carrying both
 * original flags and goes onto a bounded queue; the worker takes it off, folds a backlog into its
 * newest entry and sets both sides. The original flags come from the constructor's read, or from a
 * two-character record in the route store if an earlier run left one. That record is written
 * before a disable is queued and dropped only after a restore has succeeded.
 */
#include "agent/components/sase/SMBManager.h"

#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"

namespace kyv::agent::sase {
namespace {

// Each limit covers a pair of commands, client and server together, because both run under one
// timed context.
constexpr auto kReadLimit = std::chrono::seconds(10);
constexpr auto kSetLimit = std::chrono::seconds(15);

// PowerShell ends its output with a line break, so "True\r\n" has to become "True" before it is
// compared. Text of nothing but blanks gives an empty string.
std::string trimmed(const std::string& text)
{
    const char* space = " \t\r\n";
    auto begin = text.find_first_not_of(space);
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

} // namespace

std::vector<std::string> windowsSMBManager::command(const std::string& text)
{
    return {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", text};
}

// The worker starts before the settings are read, so the runner and the derived context have to be
// in place first: its loop uses both. A failed read is logged and leaves both flags false, which
// restoreSMB takes as nothing to restore.
windowsSMBManager::windowsSMBManager(const ContextPtr& ctx, std::string storePath, Runner runner)
    : m_storePath(std::move(storePath)), m_run(std::move(runner))
{
    if (!m_run) m_run = [](const ContextPtr& c, const std::vector<std::string>& args) { return sys::Commands::RunCommandContext(c, args); };
    // A context of its own lets the destructor stop the worker while the caller's context is still
    // running.
    auto [derived, cancel] = Context::withCancel(ctx);
    m_ctx = derived;
    m_cancel = cancel;
    m_task = logger::go("SMB state manager", [this] { smbStateManager(m_ctx); });

    auto [reading, stopReading] = Context::withTimeout(ctx, kReadLimit);
    auto states = checkState(reading);
    stopReading();
    if (states.err) {
        logger::error("Failed to initialize SMB manager", {{"error", states.err}});
    } else {
        m_originalClientState = states.value.client;
        m_originalServerState = states.value.server;
    }
    if (m_storePath.empty()) return;
    routeDb store(m_storePath);
    // If the store can't be opened, the settings just read stay in force.
    if (store.setup()) return;
    auto kept = store.readValue(stateBucket, stateKey);
    store.stop();
    // A record has exactly two characters, client then server: "10" means the client side was on
    // and the server side off. Another length is ignored.
    if (kept.err || kept.value.size() != 2) return;
    m_originalClientState = kept.value[0] == '1';
    m_originalServerState = kept.value[1] == '1';
    logger::info("windowsSMBManager: restoring the SMB Multichannel settings an earlier run switched off",
                 {{"clientState", m_originalClientState}, {"serverState", m_originalServerState}});
    // The null context makes the worker run this restore under its own context, so it isn't tied
    // to a request.
    if (Error err = RestoreSMBAsync(nullptr)) logger::error("windowsSMBManager: failed to queue the restore", {{"error", err}});
}

windowsSMBManager::~windowsSMBManager()
{
    // The cancel must come before the join: it ends the wait in which an idle worker sleeps, and
    // without it the join would not return.
    m_cancel();
    if (m_task.joinable()) m_task.join();
}

// Both sides must be read for a result; if either command fails, the caller gets the error and no
// half-filled pair.
Result<windowsSMBManager::States> windowsSMBManager::checkState(const ContextPtr& ctx)
{
    States states;
    auto client = m_run(ctx, command(clientReadCommand()));
    if (client.err)
        return {{}, Error::make("checkState: failed to get SMB client Multichannel state: stdout: " + client.stdOut + ", stderr: " + client.stdErr + ", error: " + client.err.text(), client.err)};
    auto server = m_run(ctx, command(serverReadCommand()));
    if (server.err)
        return {{}, Error::make("checkState: failed to get SMB server Multichannel state: stdout: " + server.stdOut + ", stderr: " + server.stdErr + ", error: " + server.err.text(), server.err)};
    // The comparison is exact: any output other than "True" counts as off.
    states.client = trimmed(client.stdOut) == "True";
    states.server = trimmed(server.stdOut) == "True";
    return {states, {}};
}

// Sets the client side first, then the server side. A client failure returns before the server
// command is run, and the error text carries that command's output.
Error windowsSMBManager::setState(const ContextPtr& ctx, bool client, bool server)
{
    auto [limited, cancel] = Context::withTimeout(ctx, kSetLimit);
    // Releases the timed context on each of the return paths below.
    struct Cancel {
        CancelFunc& f;
        ~Cancel() { f(); }
    } end{cancel};
    auto word = [](bool on) { return std::string(on ? "$true" : "$false"); };
    auto verb = [](bool on) { return std::string(on ? "enable" : "disable"); };
    auto c = m_run(limited, command("Set-SmbClientConfiguration -EnableMultiChannel " + word(client) + " -Force"));
    if (c.err)
        return Error::make("setState: failed to " + verb(client) + " SMB client Multichannel: stdout: " + c.stdOut +
                               ", stderr: " + c.stdErr + ", error: " + c.err.text(),
                           c.err);
    auto s = m_run(limited, command("Set-SmbServerConfiguration -EnableMultiChannel " + word(server) + " -Force"));
    if (s.err)
        return Error::make("setState: failed to " + verb(server) + " SMB server Multichannel: stdout: " + s.stdOut +
                               ", stderr: " + s.stdErr + ", error: " + s.err.text(),
                           s.err);
    return {};
}

// The worker's loop, which ends when its context does. If disable, restore and disable are waiting
// together, only the last disable is run; a caller waiting on one of the first two gets the
// "superseded" error instead of waiting on.
void windowsSMBManager::smbStateManager(const ContextPtr& ctx)
{
    for (;;) {
        auto change = m_stateUpdate.pop(ctx);
        if (!change) return;
        while (auto later = m_stateUpdate.tryPop()) {
            // A collapsed change's waiter hears that it was not carried out on its own.
            if (change->rsp) {
                change->rsp->tryPush(Error::make("smbStateManager: superseded by a later change"));
            }
            change = std::move(later);
        }
        // A change that brought a context runs under it, so the end of that request also bounds
        // its commands; the others use the worker's context.
        const ContextPtr& use = change->ctx ? change->ctx : ctx;
        Error result;
        switch (change->state) {
        case smbState::smbDisable:
            result = setState(use, false, false);
            break;
        case smbState::smbRestore:
            result = setState(use, change->originalClientState, change->originalServerState);
            // The record goes only once both sides are set. After a failed restore it stays, and
            // the next start queues the restore again.
            if (!result) forgetOriginals();
            break;
        default:
            result = Error::make("unknown state: " + std::to_string(static_cast<int>(change->state)));
        }
        // An asynchronous change has no reply queue, so the log is the one place where its failure
        // shows.
        if (change->rsp)
            change->rsp->tryPush(result);
        else if (result)
            logger::warn("smbStateManager: setting smb configuration failed", {{"state", static_cast<int>(change->state)}, {"error", result}});
    }
}

// Runs on the caller's thread before the disable is queued. A store failure is only logged and
// does not hold back the disable.
void windowsSMBManager::rememberOriginals()
{
    // Settings that were off on both sides need no restore, now or after a restart.
    if (m_storePath.empty() || (!m_originalClientState && !m_originalServerState)) return;
    routeDb store(m_storePath);
    if (Error err = store.setup()) {
        logger::warn("disableSMB: could not keep the SMB Multichannel settings", {{"error", err}});
        return;
    }
    // The first switch-off's settings stay until a restore has put them back.
    if (store.readValue(stateBucket, stateKey).err) {
        // Client first, server second, the order in which the constructor reads them back.
        std::string value{m_originalClientState ? '1' : '0', m_originalServerState ? '1' : '0'};
        if (Error err = store.writeValue(stateBucket, stateKey, value))
            logger::warn("disableSMB: could not keep the SMB Multichannel settings", {{"error", err}});
    }
    store.stop();
}

void windowsSMBManager::forgetOriginals()
{
    if (m_storePath.empty()) return;
    routeDb store(m_storePath);
    if (store.setup()) return;
    if (Error err = store.deleteValue(stateBucket, stateKey))
        logger::debug("smbStateManager: no kept SMB Multichannel settings to drop", {{"error", err}});
    store.stop();
}

// Never waits for room: a full queue gives the caller's error text at once. An asynchronous call
// returns as soon as the change is queued, without learning its outcome; a synchronous one waits
// for the worker's reply or the end of its context.
Error windowsSMBManager::queue(smbState state, const ContextPtr& ctx, bool async, const char* fullText)
{
    smbStateChange change;
    change.state = state;
    change.originalClientState = m_originalClientState;
    change.originalServerState = m_originalServerState;
    change.ctx = ctx;
    if (!async) change.rsp = std::make_shared<broker::BoundedQueue<Error>>(1);
    // Taken before the push, since the change is moved away there and its reply pointer with it.
    auto reply = change.rsp;
    if (!m_stateUpdate.tryPush(std::move(change))) return Error::make(fullText);
    if (async) return {};
    auto result = reply->pop(ctx ? ctx : Context::background());
    if (!result) return ctx->err();
    return *result;
}

Error windowsSMBManager::disableSMB(const ContextPtr& ctx, bool async)
{
    logger::info("DisableSMB: Disabling SMB Multichannel for better VPN performance");
    // Must come before the queueing: if the agent stops once SMB is off, the next start finds the
    // settings to restore.
    rememberOriginals();
    return queue(smbState::smbDisable, ctx, async, "DisableSMB: smbStateUpdate queue full");
}

Error windowsSMBManager::restoreSMB(const ContextPtr& ctx, bool async)
{
    if (!m_originalClientState && !m_originalServerState) {
        logger::debug("RestoreSMB: SMB Multichannel was originally disabled on both client and server, no need to restore");
        return {};
    }
    logger::info("RestoreSMB: Restoring SMB Multichannel to original state",
                 {{"clientState", m_originalClientState}, {"serverState", m_originalServerState}});
    return queue(smbState::smbRestore, ctx, async, "RestoreSMB: smbStateUpdate queue full");
}

} // namespace kyv::agent::sase
