#pragma once

#include "platform/host/HostState.h"

namespace kyv::platform {

// The code-signing records in the host state: one per signed content, keyed
// by its SHA-256, with the signer's subject and whether its chain ends in a
// trusted root. Internal to the trust facility and its simulator controls.
class TrustTables {
public:
    static const HostState::Tables kTables;
};

} // namespace kyv::platform
