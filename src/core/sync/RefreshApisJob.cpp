/*
 * Connects the refresh scheduler to this server's triggers, state and poll-time table, then runs
 * it on the calling thread until the process exits.
 */
#include "core/server/VTServer.h"

#include "core/sync/RefreshScheduler.h"

void VTServer::refreshAPIS()
{
    RefreshScheduler::Hooks hooks;
    hooks.trigger = [this](ApiId id) -> Conditional& { return trigger(id); };
    hooks.udid = [this] { return getUDID(); };
    hooks.initialized = [this] { return isInitialized(); };
    hooks.pollTime = [this](const std::string& name) { return m_apiPollTimes.get(name); };
    RefreshScheduler(std::move(hooks)).run();
}
