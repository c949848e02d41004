#include "core/protection/PhaseWatchdog.h"

#include "common/KYVLogger.h"

#include <algorithm>
#include <optional>
#include <utility>

PhaseWatchdog::PhaseWatchdog(Hooks hooks) : m_hooks(std::move(hooks)) { }

void PhaseWatchdog::run()
{
    int count = 0;
    int limit = kConnectingLimit;
    int periodTicks = 0;
    int periods = 0;
    bool counting = true;
    std::optional<::phase> seen;
    while (!m_hooks.exiting()) {
        // Outside the counted phases only the period's end has work: rest
        // until then, or until the phase moves.
        int ticks = 1;
        if (!counting && m_hooks.rest)
            ticks = std::clamp(m_hooks.rest(kPeriodTicks - periodTicks), 1, kPeriodTicks - periodTicks);
        else
            m_hooks.tick();
        const ::phase current = m_hooks.currentPhase();
        // The front ends learn a new phase, Connected above all, when it
        // comes, not at the next period's end.
        const bool moved = seen && *seen != current;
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
        switch (current) {
        case Connecting:
            limit = kConnectingLimit;
            ++count;
            break;
        case Connected:
            limit = kConnectedLimit;
            count = m_hooks.takeConnectedAlive() ? 0 : count + 1;
            break;
        case Paused:
            limit = kConnectedLimit;
            count = m_hooks.takePausedAlive() ? 0 : count + 1;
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
