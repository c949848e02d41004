#pragma once

#include "platform/filtering/FilterTypes.h"

#include <cstdint>
#include <optional>

namespace kyv::platform {

// What the filters installed in the simulated engine do to one packet, as
// the platform would decide it: each layer the packet passes is evaluated;
// within a sublayer the matching filter of greatest weight decides (a block
// on a tie), across sublayers a block beats a permit, a block at any layer
// drops the packet, and a packet no filter matches is permitted.
class FilterClassifier {
public:
    struct Packet {
        bool outbound = true;
        bool v6 = false;
        uint32_t localAddress = 0; // IPv4 only, host byte order
        uint32_t remoteAddress = 0; // IPv4 only, host byte order
        uint16_t localPort = 0;
        uint16_t remotePort = 0;
        uint8_t protocol = 6;
        uint32_t interfaceIndex = 0;
        uint64_t interfaceLuid = 0;
    };

    struct Verdict {
        bool permitted = true;
        std::optional<Filter> decidedBy; // none: no filter matched
    };

    // The engine's status of the look-up (0 on success).
    static uint32_t classify(const Packet& packet, Verdict& out);

    // The layers a packet passes, in the order they are evaluated.
    static std::vector<Guid> layersFor(const Packet& packet);
};

} // namespace kyv::platform
