#include "core/protection/PhaseWatchdog.h"

#include "common/KYVLogger.h"

#include <algorithm>
#include <utility>

PhaseWatchdog::PhaseWatchdog(Hooks hooks) : m_hooks(std::move(hooks)) { }

void PhaseWatchdog::run()
{
    int count = 0;
    int limit = kConnectingLimit;
    int periodTicks = 0;
    int periods = 0;
    bool counting = true;
    // Seen before the first wait, so that a move during it is told.
    ::phase seen = m_hooks.currentPhase();
    while (!m_hooks.exiting()) {
        // Only the period's end and the count's limit have work: rest until
        // the first of them, or until the phase moves. Outside the counted
        // phases the count has no limit to reach.
        int most = kPeriodTicks - periodTicks;
        if (counting)
            most = std::min(most, std::max(limit - count + 1, 1));
        int ticks = 1;
        if (m_hooks.rest)
            ticks = std::clamp(m_hooks.rest(most), 1, most);
        else
            m_hooks.tick();
        const ::phase current = m_hooks.currentPhase();
        // The front ends learn a new phase, Connected above all, when it
        // comes, not at the next period's end.
        const bool moved = seen != current;
        seen = current;
        if (moved)
            m_hooks.phaseMoved();
        periodTicks += ticks - 1;
        if (++periodTicks >= kPeriodTicks) {
            periodTicks = 0;
            if (++periods >= kPhaseLogPeriods) {
                periods = 0;
                KYV_LOG(LOG_DEBUG, "Current phase:" + m_hooks.phaseName());
            }
            if (!m_hooks.takeVpnStateSent() && !moved)
                m_hooks.sendVpnState();
        }
        // A watch step seen at the end of a rest counts from there: the
        // limit may run up to one period later than a tick's count would
        // have it, never earlier.
        // A rest that a move ended was spent in the phase before; from a
        // phase without a count only the tick that saw the move counts.
        const int counted = moved && !counting ? 1 : ticks;
        if (moved && !counting)
            count = 0;
        switch (current) {
        case Connecting:
            limit = kConnectingLimit;
            count += counted;
            break;
        case Connected:
            limit = kConnectedLimit;
            count = m_hooks.takeConnectedAlive() ? 0 : count + counted;
            break;
        case Paused:
            limit = kConnectedLimit;
            count = m_hooks.takePausedAlive() ? 0 : count + counted;
            break;
        default:
            count = 0;
            break;
        }
        counting = current == Connecting || current == Connected || current == Paused;
        if (count <= limit)
            continue;
        KYV_LOG(LOG_ERROR, "could not reach connected phase in time");
        if (current == Connecting && m_hooks.vpnConnected()) {
            KYV_LOG(LOG_ERROR, "vpn is connected but still in connecting phase, something is terribly wrong but we "
                               "can't fix it");
            count = 0;
            continue;
        }
        KYV_LOG(LOG_ERROR, "restarting application");
        m_hooks.startShutdown();
        return;
    }
}
