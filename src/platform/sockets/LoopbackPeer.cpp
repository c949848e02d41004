#include "platform/sockets/LoopbackPeer.h"

#include "platform/host/WinPath.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kyv::platform {

namespace {

struct TableRow {
    unsigned long uid = 0;
    unsigned long inode = 0;
};

// The kernel writes an IPv4 address as the hex of its 32 bits in host order
// and the port as big-endian hex.
std::string tableAddress(const sockaddr_in& address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, unsigned(ntohs(address.sin_port)));
    return text;
}

std::optional<TableRow> findRow(const std::string& local, const std::string& remote)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);   // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localField, remoteField, state, queues, timer, retransmits;
        TableRow row;
        unsigned long timeout = 0;
        if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> row.uid
                     >> timeout >> row.inode))
            continue;
        if (localField == local && remoteField == remote && row.inode != 0)
            return row;
    }
    return std::nullopt;
}

int findOwnerPid(unsigned long inode)
{
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd.path(), linkError).string() == wanted)
                return std::stoi(name);
        }
    }
    return 0;
}

PeerProcess describe(const TableRow& row)
{
    PeerProcess peer;
    peer.administrator = row.uid == 0;
    peer.pid = findOwnerPid(row.inode);
    if (peer.pid > 0) {
        std::error_code error;
        const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid) + "/exe", error);
        if (!error)
            peer.image = WinPath::toWindows(image);
    }
    return peer;
}

} // namespace

std::optional<PeerProcess> LoopbackPeer::ownerOfListener(int connectedSocket)
{
    sockaddr_in theirs{};
    socklen_t length = sizeof theirs;
    if (::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 || theirs.sin_family != AF_INET)
        return std::nullopt;
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", unsigned(ntohs(theirs.sin_port)));
    // Bound to the loopback address itself or to every address.
    for (const std::string& local : {tableAddress(theirs), std::string("00000000") + port})
        if (const std::optional<TableRow> row = findRow(local, "00000000:0000"))
            return describe(*row);
    return std::nullopt;
}

std::optional<PeerProcess> LoopbackPeer::ownerOfRemoteEnd(int connectedSocket)
{
    sockaddr_in ours{}, theirs{};
    socklen_t length = sizeof ours;
    if (::getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET)
        return std::nullopt;
    length = sizeof theirs;
    if (::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&theirs), &length) != 0
        || theirs.sin_family != AF_INET)
        return std::nullopt;

    // The peer's own row: its local end is our remote end and vice versa.
    const std::optional<TableRow> row = findRow(tableAddress(theirs), tableAddress(ours));
    if (!row)
        return std::nullopt;

    return describe(*row);
}

} // namespace kyv::platform
