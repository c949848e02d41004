/*
 * Holds the tunnel's state word with a wait for its change, and the texts for finished steps and
 * ended requests. Writers go through Store, which wakes the threads in waitWhile; those also wake
 * when their request ends or their limit passes, so a caller has to look at the returned word.
 */
#include "agent/components/sase/SaseState.h"

#include "agent/logger/Logger.h"

namespace kyv::agent::sase {

void AtomicSaseState::Store(std::uint64_t state)
{
    {
        // The word is atomic, yet the lock is needed: without it a store could fall between a
        // waiter's check and its sleep, and the wake-up would be lost.
        std::lock_guard lock(m_mutex);
        m_value.store(state);
    }
    m_changed.notify_all();
}

std::uint64_t AtomicSaseState::waitWhile(std::uint64_t state, const ContextPtr& ctx, std::chrono::milliseconds limit)
{
    // The request's end wakes the wait too; the callback runs outside the
    // context's lock, so taking this word's lock there cannot deadlock.
    const std::uint64_t hook = ctx ? ctx->onDone([this] {
        {
            std::lock_guard lock(m_mutex);
        }
        m_changed.notify_all();
    })
                                   : 0;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_value.load() != state || (ctx && ctx->done()); });
    }
    // The callback holds a pointer to this object, so it must not stay on the context after the
    // wait.
    if (hook) ctx->removeOnDone(hook);
    return m_value.load();
}

// Steps 16 and 2, together 18, give "configured DNS, constructed adapter"; 0 gives an empty text.
std::string connectStepsText(ConnectSteps cs)
{
    const std::pair<ConnectSteps, const char*> steps[] = {
        {csConfigureDNS, "configured DNS"},
        {csConfigureSMB, "configured SMB"},
        {csConfigureWFP, "configured WFP"},
        {csConfigureAllowedIPRoutes, "configured AllowedIP routes"},
        {csConfigureExceptionRoutes, "configured Exception routes"},
        {csConstructAdapter, "constructed adapter"},
    };
    std::string out;
    for (const auto& [bit, text] : steps) {
        if (cs & bit) out += (out.empty() ? "" : ", ") + std::string(text);
    }
    return out;
}

ContextOutcome HandleContextError(const ContextPtr& ctx, const std::string& operation)
{
    if (!ctx || !ctx->done()) return {};
    Error cause = ctx->err();
    if (cause.is(Context::deadlineExceeded()))
        logger::error("TIMEOUT ERROR: Operation did not complete within the timeout period", {{"operation", operation}});
    else
        logger::error("Context cancelled", {{"operation", operation}, {"error", cause}});
    return {true, "FAIL", Error::wrap(operation + ": context cancelled", cause)};
}

} // namespace kyv::agent::sase
