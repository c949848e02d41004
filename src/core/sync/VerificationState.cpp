/*
 * Carries out the changes between verified and unverified: the flag is set first, then the hooks
 * follow in a fixed order. The hooks run with m_mutex held, and std::mutex is not recursive, so a
 * hook must not call back into these methods.
 */
#include "core/sync/VerificationState.h"

#include "common/KYVLogger.h"
#include "core/sync/JobTiming.h"

void VerificationState::verifyNotActive()
{
    std::lock_guard lock(m_mutex);
    KYV_LOG(LOG_INFO, "verify not active, received unauthorized response on API call");
    m_failed = true;
    m_hooks.notify(6, 0);
    m_hooks.setPaused();
    m_hooks.stateChanged();
    m_hooks.enableUI();
}

void VerificationState::verifyActive()
{
    std::lock_guard lock(m_mutex);
    // The usual case of a good reply while verified: no notification and no phase change.
    if (!m_failed)
        return;
    KYV_LOG(LOG_INFO, "verify active, notifying gui");
    m_failed = false;
    // Called after the flag is cleared, so a job that checks again sees the new state.
    JobTiming::preconditionsChanged();
    m_hooks.notify(6, 1);
    // The front end has been told by now; a pause reason only holds back the phase change.
    if (const char* reason = m_hooks.pauseReason()) {
        KYV_LOG(LOG_INFO, reason);
        return;
    }
    KYV_LOG(LOG_INFO, "Switching to connecting phase because we are active again and gui hasn't told us to stop.");
    m_hooks.setConnecting();
    m_hooks.stateChanged();
}

void VerificationState::clear()
{
    std::lock_guard lock(m_mutex);
    m_failed = false;
    JobTiming::preconditionsChanged();
}
