#pragma once

#include "common/KYVLogger.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// What one command socket client's input may write to the log in a minute:
// kLines lines and kBytes bytes, whatever the level. Past either, lines are
// counted instead of written; the first line after the minute, or the
// client's end, first writes one "SOCKET: suppressed N lines from client
// ..." line. So no client can rotate the running core's history away.
class ClientLogBudget : public KYVLogger::LineGate {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Well above what a front end's own use writes (every command of the
    // socket once, at the finest level, is about 200 lines), well below what
    // would rotate the log files in a day.
    static constexpr size_t kLines = 1000;
    static constexpr size_t kBytes = 256 * 1024;
    static constexpr std::chrono::seconds kInterval{60};

    // client: who the client is, for the suppressed line.
    ClientLogBudget(std::string client, Now now);

    bool admit(LogLevel level, const std::string& text) override;
    // Writes the suppressed line when lines were left out (the client goes).
    void flush();

private:
    std::string m_client;
    Now m_now;
    Clock::time_point m_start;
    bool m_started = false;
    size_t m_lines = 0;
    size_t m_bytes = 0;
    uint64_t m_suppressed = 0;
};
