/*
 * Turns running totals of idle, kernel and user time into a busy percentage by subtracting the
 * totals kept from the call before. The object is therefore stateful: an extra call shortens the
 * interval that the following one measures.
 */
#include "core/sync/CpuUsage.h"

#include "common/KYVLogger.h"

#include <cstdio>
#include <string>

double CpuUsage::update(int64_t idle, int64_t kernel, int64_t user)
{
    KYV_LOG(LOG_TRACE, "CPU usage idle is now: " + std::to_string(idle));
    KYV_LOG(LOG_TRACE, "CPU usage kernel time: " + std::to_string(kernel));
    KYV_LOG(LOG_TRACE, "CPU usage user time: " + std::to_string(user));
    const int64_t idleDelta = idle - m_idle;
    const int64_t kernelDelta = kernel - m_kernel;
    const int64_t userDelta = user - m_user;
    KYV_LOG(LOG_TRACE, "CPU usage idle delta: " + std::to_string(idleDelta));
    KYV_LOG(LOG_TRACE, "CPU usage kernel delta: " + std::to_string(kernelDelta));
    KYV_LOG(LOG_TRACE, "CPU usage user delta: " + std::to_string(userDelta));
    // Stored only after the deltas are taken; stored earlier, they would all come out as 0.
    m_idle = idle;
    m_kernel = kernel;
    m_user = user;
    // Idle, kernel and user deltas of 600, 300 and 100 give 400 busy out of 1000, so 40 percent.
    const int64_t system = kernelDelta + userDelta;
    KYV_LOG(LOG_TRACE, "Cpu usage system: " + std::to_string(system));
    // No time between two samples is no use, not a division by zero: the
    // value goes into JSON reports, where NaN is not valid.
    const int64_t total = system + idleDelta;
    m_usage = total > 0 ? static_cast<double>(system) * 100.0 / static_cast<double>(total) : 0.0;
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", m_usage);
    KYV_LOG(LOG_DEBUG, std::string("Cpu usage is now ") + text);
    return m_usage;
}
