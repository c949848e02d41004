#include "agent/components/sase/UtilsWindows.h"

namespace kyv::agent::sase {

std::string byteSlicetoIpv4String(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < 4) return {};
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
        std::to_string(bytes[3]);
}

} // namespace kyv::agent::sase
