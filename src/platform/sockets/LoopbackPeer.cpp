#include "platform/sockets/LoopbackPeer.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/host/WinPath.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
    // The calling thread's network namespace: /proc/net follows the main
    // thread's, where the same port may belong to another process.
    std::ifstream table("/proc/thread-self/net/tcp");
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

// Processes whose records the kernel lists under the socket's owner, and
// those it lists under root (a process that made itself undumpable shows as
// root's): only their descriptors are read. Plain directory calls: this runs
// for every block a client sends.
std::vector<int> findHolders(unsigned long uid, unsigned long inode)
{
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::vector<int> holders;
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return holders;
    while (const dirent* process = ::readdir(processes)) {
        const char* name = process->d_name;
        if (name[0] < '1' || name[0] > '9')
            continue;
        struct stat record { };
        if (::fstatat(::dirfd(processes), name, &record, 0) != 0 || (record.st_uid != uid && record.st_uid != 0))
            continue;
        const int fdFolder = ::openat(::dirfd(processes), (std::string(name) + "/fd").c_str(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdFolder < 0)
            continue;
        DIR* fds = ::fdopendir(fdFolder);
        if (!fds) {
            ::close(fdFolder);
            continue;
        }
        char link[64];
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.')
                continue;
            const ssize_t size = ::readlinkat(fdFolder, fd->d_name, link, sizeof link);
            if (size == ssize_t(wanted.size()) && wanted.compare(0, wanted.size(), link, size_t(size)) == 0) {
                holders.push_back(std::atoi(name));
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(processes);
    return holders;
}

std::vector<PeerProcess> describeHolders(const TableRow& row)
{
    std::vector<PeerProcess> holders;
    for (int pid : findHolders(row.uid, row.inode)) {
        const std::optional<ProcessLauncher::Token> token = ProcessLauncher::token(uint32_t(pid));
        if (!token)
            continue; // ended while we looked: it holds nothing any more
        PeerProcess peer;
        peer.pid = pid;
        peer.account = token->account;
        peer.administrator = token->elevated;
        std::error_code error;
        const auto image = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error)
            peer.image = WinPath::toWindows(image);
        holders.push_back(std::move(peer));
    }
    return holders;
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
    for (const std::string& local : {tableAddress(theirs), std::string("00000000") + port}) {
        if (const std::optional<TableRow> row = findRow(local, "00000000:0000")) {
            std::vector<PeerProcess> holders = describeHolders(*row);
            if (!holders.empty())
                return holders.front();
        }
    }
    return std::nullopt;
}

std::vector<PeerProcess> LoopbackPeer::holdersOfRemoteEnd(int connectedSocket)
{
    sockaddr_in ours{}, theirs{};
    socklen_t length = sizeof ours;
    if (::getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET)
        return {};
    length = sizeof theirs;
    if (::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&theirs), &length) != 0
        || theirs.sin_family != AF_INET)
        return {};

    // The peer's own row: its local end is our remote end and vice versa.
    const std::optional<TableRow> row = findRow(tableAddress(theirs), tableAddress(ours));
    if (!row)
        return {};
    return describeHolders(*row);
}

} // namespace kyv::platform
