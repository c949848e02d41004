#pragma once

#include "platform/LoopbackPeer.h"

// Who may stand at the other end of the command socket, on either side:
// an administrator's process or a program of the product's own folder.
// Commands reach a SYSTEM service, and the clients hand it PINs and keys.
bool isTrustedPeer(const kyv::platform::PeerProcess& peer);
