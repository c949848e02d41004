// A failed connect has no wait of its own before the next one: the
// Connecting phase goes back to its first step, fetches its data again and
// tries again; the connection's failure counters only choose which tunnel
// types the next attempt tries. With a back end that answers at once, a
// connect whose back ends all failed at once would be retried about every
// 400 ms. The failed attempt takes the time a failed back-end call costs
// (60 to 119 seconds) instead, reported as Connecting; disconnect, cleanup,
// the process's exit or the agent's bridge answering again end the wait. An
// attempt that moved the management port on is not paced at all.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"

#include <cstdlib>

void VTVPNConn::paceFailedConnect(const ServerRecord& server)
{
    static std::atomic<uint64_t> attempts{0};
    const int seconds = 60 + std::rand() % 60;
    // The first and every 600th failure say why.
    if (attempts++ % 600 == 0)
        KYV_LOG(LOG_ERROR, "connectToVPN: cannot connect to " + server.host + ":" + std::to_string(server.port) + "; next attempt in " + std::to_string(seconds) + " seconds");
    {
        std::unique_lock lock(m_quitWake.mutex());
        m_bPacingEnded = false;
        m_bPacing = true;
        m_quitWake.waitUntil(lock, ExitWake::deadlineAfter(std::chrono::seconds(seconds)),
                             [this] { return m_bConnCancel.load() || m_bQuitting.load() || m_bPacingEnded.load(); });
    }
    m_bPacing = false;
}
