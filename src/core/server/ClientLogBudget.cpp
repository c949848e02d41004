/*
 * Gates one client's log lines by count and size, in a window that opens with the first line after
 * the last one ran out.
 */
#include "core/server/ClientLogBudget.h"

ClientLogBudget::ClientLogBudget(std::string client, Now now) : m_client(std::move(client)), m_now(std::move(now)) { }

bool ClientLogBudget::admit(LogLevel, const std::string& text)
{
    const Clock::time_point now = m_now();
    if (!m_started || now - m_start >= kInterval) {
        flush();
        m_started = true;
        m_start = now;
        m_lines = 0;
        m_bytes = 0;
    }
    // Refused lines use up no budget, so a shorter line may still pass after a long one was
    // refused.
    if (m_lines >= kLines || m_bytes + text.size() > kBytes) {
        ++m_suppressed;
        return false;
    }
    ++m_lines;
    m_bytes += text.size();
    return true;
}

void ClientLogBudget::flush()
{
    if (m_suppressed == 0)
        return;
    const uint64_t suppressed = m_suppressed;
    m_suppressed = 0;
    // From admit, the logger has taken this gate off the thread meanwhile.
    KYV_LOG(LOG_WARN, "SOCKET: suppressed " + std::to_string(suppressed) + " lines from client " + m_client);
}
