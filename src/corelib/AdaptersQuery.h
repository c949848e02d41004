#pragma once

#include "platform/net/IpHelperTypes.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One GetAdaptersAddresses answer: the size query, then the buffer of
// exactly that size. When adapters change between the two calls the second
// answers 111; the pair is then asked again, three times in all.
class AdaptersQuery {
public:
    AdaptersQuery(uint32_t family, uint32_t flags);

    // The size query's answer (111 when it went as it should) and the
    // second call's (0 on success).
    uint32_t sizeAnswer() const { return m_sizeAnswer; }
    uint32_t answer() const { return m_answer; }
    bool ok() const { return m_sizeAnswer == kyv::platform::ERROR_BUFFER_OVERFLOW && m_answer == 0; }

    // The first entry of the chain; null unless ok().
    const kyv::platform::IP_ADAPTER_ADDRESSES* first() const;

private:
    static constexpr int kAttempts = 3;
    std::vector<std::max_align_t> m_buffer;
    uint32_t m_sizeAnswer = 0;
    uint32_t m_answer = 0;
};
