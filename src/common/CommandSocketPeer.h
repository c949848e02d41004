#pragma once

#include "platform/sockets/LoopbackPeer.h"

namespace CommandSocket {

// The peer rule of the command socket: only the product's own programs (an
// image under the program folder, letters compared without case) and
// administrator processes may talk to the core.
bool isTrustedPeer(const kyv::platform::PeerProcess& peer);

} // namespace CommandSocket
