#pragma once

#include <optional>
#include <string>

namespace kyv::platform {

// The process at the far end of an accepted loopback TCP connection, as the
// machine's TCP table and process records show it (on Windows the owning
// process of the TCP table row and its token; on the stand-in the kernel's
// socket table and process records).
struct PeerProcess {
    int pid = 0;
    // The program image as a Windows path text; empty when it cannot be read.
    std::string image;
    // An administrator account (root on the stand-in).
    bool administrator = false;
};

class LoopbackPeer {
public:
    // The owner of the remote end of a connected socket; none when the
    // connection is not found (already gone, or not a local one).
    static std::optional<PeerProcess> ownerOfRemoteEnd(int connectedSocket);
    // The owner of the listening socket that a client's connected socket
    // reached: known as soon as the connect completes, before the server
    // accepted the connection. None when no listener holds that port.
    static std::optional<PeerProcess> ownerOfListener(int connectedSocket);
};

} // namespace kyv::platform
