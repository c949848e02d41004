#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

class HolderProcess;

// A process holding the far end of an accepted loopback TCP connection, as
// the machine's TCP table and process records show it (on Windows the owning
// process of the TCP table row and its token; on the stand-in the kernel's
// socket table and process records).
struct PeerProcess {
    int pid = 0;
    // The program image as a Windows path text; empty when it cannot be read.
    std::string image;
    // The account its token names ("LocalSystem", "Administrator", "User", ...).
    std::string account;
    // Runs elevated: an administrator account (LocalSystem among them).
    bool administrator = false;
};

class LoopbackPeer {
public:
    // Follows the holders of one accepted connection's far end.
    explicit LoopbackPeer(int connectedSocket);

    // Every process that holds the remote end of the connected socket (a
    // descriptor passes on to forked children and across exec, so there may
    // be several); empty when the connection is not found (already gone, or
    // not a local one). The first call searches the machine; later calls
    // look only at the holders found before and the processes they started,
    // and search the machine again only when one of them has let go while
    // the far end is still open: the descriptor reaches no other process
    // without a holder handing it on. A holder's account is read again only
    // when it has changed its user or runs another program; a holder that
    // has ended is never taken for a later process under its id.
    std::vector<PeerProcess> holdersOfRemoteEnd();

    // The owner of the listening socket that a client's connected socket
    // reached: known as soon as the connect completes, before the server
    // accepted the connection. None when no listener holds that port.
    static std::optional<PeerProcess> ownerOfListener(int connectedSocket);

    // What was read of a process when it was last described.
    struct Identity {
        bool root = false;
        std::string exe;
        PeerProcess peer;
    };
    // One process found holding the far end, followed from look to look.
    struct Holder {
        std::shared_ptr<const HolderProcess> process;
        int fd = -1;
        // Of that same process only.
        std::optional<Identity> identity;
    };

private:
    // Whether the holders found before still hold the socket, with the
    // processes they started that hold it too.
    // confirmed: this look has read the holders' descriptors already.
    bool followHolders(bool confirmed);
    bool searchMachine();
    // Whether the far end's socket is still one that a process holds.
    bool farEndHeld() const;

    int m_socket;
    // The far end's socket as the kernel names it; 0 before the first look.
    unsigned long m_inode = 0;
    unsigned long m_uid = 0;
    std::vector<Holder> m_holders;
};

} // namespace kyv::platform
