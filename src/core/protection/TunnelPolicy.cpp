/*
 * Keeps three sets of ranges, each behind its own mutex, and offers two ways to write them: the
 * set calls overwrite without looking, the replace calls compare first and report a change.
 * Because the ranges are held in ordered sets, duplicates collapse and the order of arrival makes
 * no difference to the comparison. Readers work on the snapshot's copy and hold no lock
 * afterwards.
 */
#include "core/protection/TunnelPolicy.h"

namespace {

// Compares and stores under one lock, so when two callers bring the same new content only the
// first gets true.
bool replaceWhenChanged(std::mutex& mutex, std::set<std::string>& stored, std::set<std::string> next)
{
    std::lock_guard lock(mutex);
    if (stored == next)
        return false;
    stored = std::move(next);
    return true;
}

} // namespace

void TunnelPolicy::setDeny(std::set<std::string> ranges)
{
    std::lock_guard lock(m_tunnelWfpDenyMutex);
    m_tunnelWfpDenyRanges = std::move(ranges);
}

void TunnelPolicy::setPermit(std::set<std::string> ranges)
{
    std::lock_guard lock(m_tunnelWfpPermitMutex);
    m_tunnelWfpPermitRanges = std::move(ranges);
}

void TunnelPolicy::setLanAdapterDeny(std::set<std::string> ranges)
{
    std::lock_guard lock(m_adapterWfpDenyMutex);
    m_adapterWfpDenyRanges = std::move(ranges);
}

TunnelPolicy::Snapshot TunnelPolicy::snapshot() const
{
    // Always this order, so that no writer holding one waits on another.
    std::lock_guard deny(m_tunnelWfpDenyMutex);
    std::lock_guard permit(m_tunnelWfpPermitMutex);
    std::lock_guard lanAdapterDeny(m_adapterWfpDenyMutex);
    return Snapshot{{m_tunnelWfpDenyRanges.begin(), m_tunnelWfpDenyRanges.end()},
                    {m_tunnelWfpPermitRanges.begin(), m_tunnelWfpPermitRanges.end()},
                    {m_adapterWfpDenyRanges.begin(), m_adapterWfpDenyRanges.end()}};
}

bool TunnelPolicy::replaceDeny(std::set<std::string> ranges)
{
    return replaceWhenChanged(m_tunnelWfpDenyMutex, m_tunnelWfpDenyRanges, std::move(ranges));
}

bool TunnelPolicy::replacePermit(std::set<std::string> ranges)
{
    return replaceWhenChanged(m_tunnelWfpPermitMutex, m_tunnelWfpPermitRanges, std::move(ranges));
}

bool TunnelPolicy::replaceLanAdapterDeny(std::set<std::string> ranges)
{
    return replaceWhenChanged(m_adapterWfpDenyMutex, m_adapterWfpDenyRanges, std::move(ranges));
}
