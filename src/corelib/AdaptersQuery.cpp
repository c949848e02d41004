/*
 * Runs the whole adapter query in the constructor and keeps the raw reply, so the chain from
 * first() points into m_buffer and must not outlive this object.
 */
#include "corelib/AdaptersQuery.h"

#include "platform/net/IpHelper.h"

using namespace kyv::platform;

AdaptersQuery::AdaptersQuery(uint32_t family, uint32_t flags)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        uint32_t size = 0;
        m_sizeAnswer = IpHelper::GetAdaptersAddresses(family, flags, nullptr, nullptr, &size);
        if (m_sizeAnswer != ERROR_BUFFER_OVERFLOW)
            return;
        // Rounds up to whole aligned elements: if one is 16 bytes, 100 bytes take 7.
        m_buffer.assign((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t), std::max_align_t{});
        m_answer = IpHelper::GetAdaptersAddresses(family, flags, nullptr,
                                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(m_buffer.data()), &size);
        if (m_answer != ERROR_BUFFER_OVERFLOW)
            return;
    }
}

const IP_ADAPTER_ADDRESSES* AdaptersQuery::first() const
{
    return ok() ? reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(m_buffer.data()) : nullptr;
}
