#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kyv::platform {

// The Windows DNS client's record update (DnsModifyRecordsInSet_A) as the
// core uses it: deleting one A or AAAA record of the local DNS server's
// default zone scopes. A fault makes every call answer a DNS status until
// it is cleared.
class DnsApi {
public:
    static constexpr uint16_t DNS_TYPE_A = 1;
    static constexpr uint16_t DNS_TYPE_AAAA = 28;
    static constexpr int32_t ERROR_INVALID_PARAMETER = 87;
    static constexpr int32_t DNS_ERROR_ZONE_DOES_NOT_EXIST = 9601;
    static constexpr int32_t DNS_ERROR_RECORD_DOES_NOT_EXIST = 9701;

    // DNS_RECORDA with an A or AAAA address: the owner name, the type, the
    // data length (4 or 16), the flags word, the TTL and the address bytes
    // in network order.
    struct Record {
        std::string name;
        uint16_t type = 0;
        uint16_t dataLength = 0;
        uint32_t flags = 0;
        uint32_t ttl = 0;
        std::array<uint8_t, 16> address{};
    };

    // Only deletions are simulated: a record to add is refused with 87.
    static int32_t DnsModifyRecordsInSet_A(const Record* add, const Record* remove, uint32_t options);

    static void setFault(int32_t status);
    static void clearFault();
};

} // namespace kyv::platform
