#include "platform/sockets/LoopbackPeer.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/sockets/HolderProcess.h"
#include "platform/host/WinPath.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace kyv::platform {

namespace {

struct TableRow {
    unsigned long uid = 0;
    unsigned long inode = 0;
};

// The network namespace a socket belongs to; 0 when the kernel does not say.
uint64_t namespaceOf(int socket)
{
    uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    if (::getsockopt(socket, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) != 0 || length != sizeof cookie)
        return 0;
    return cookie;
}

// The calling thread's netlink socket for the diagnostics, with the network
// namespace it was made in (the thread's then), the process that made it (a
// forked child must not share it with its parent) and the number of its last
// request: an answer to another request is never taken for this one's.
struct DiagSocket {
    int fd = -1;
    uint64_t space = 0;
    pid_t owner = 0;
    uint32_t sequence = 0;
    DiagSocket() = default;
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;
    ~DiagSocket() { drop(); }
    void drop()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        space = 0;
    }
};
thread_local DiagSocket diagSocket;

// The kernel's socket diagnostics: one exact lookup, or a dump of the sockets
// in the given states, in the network namespace of `about` (a socket of the
// connection asked about). The netlink socket is made in the calling
// thread's namespace, where the same port may belong to another process than
// in the main thread's; it serves the thread's later lookups while their
// connections are in that namespace.
std::vector<inet_diag_msg> askKernel(const inet_diag_req_v2& request, bool dump, int about)
{
    std::vector<inet_diag_msg> rows;
    DiagSocket& diag = diagSocket;
    const uint64_t space = namespaceOf(about);
    const pid_t self = ::getpid();
    if (diag.fd < 0 || space == 0 || diag.space != space || diag.owner != self) {
        diag.drop();
        diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (diag.fd < 0)
            return rows;
        diag.space = namespaceOf(diag.fd);
        diag.owner = self;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = uint16_t(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    message.header.nlmsg_seq = ++diag.sequence;
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != ssize_t(sizeof message)) {
        diag.drop();
        return rows;
    }
    alignas(nlmsghdr) char buffer[32768];
    bool done = false;
    while (!done) {
        const ssize_t size = ::recv(diag.fd, buffer, sizeof buffer, 0);
        if (size <= 0) {
            // What is left unread must not answer the next request.
            diag.drop();
            break;
        }
        int remaining = int(size);
        bool ours = false;
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != message.header.nlmsg_seq)
                continue;
            ours = true;
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                rows.push_back(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
        }
        // An exact lookup answers with one message and no end mark.
        done = done || (ours && !dump);
    }
    return rows;
}

inet_diag_req_v2 tcpRequest(uint32_t states)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = states;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// The socket whose own end is `local` and whose far end is `remote` (about:
// see askKernel).
std::optional<TableRow> connectedRow(const sockaddr_in& local, const sockaddr_in& remote, int about)
{
    inet_diag_req_v2 request = tcpRequest(~0u);
    request.id.idiag_sport = local.sin_port;
    request.id.idiag_dport = remote.sin_port;
    request.id.idiag_src[0] = local.sin_addr.s_addr;
    request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    for (const inet_diag_msg& row : askKernel(request, false, about))
        if (row.idiag_inode != 0)
            return TableRow{row.idiag_uid, row.idiag_inode};
    return std::nullopt;
}

// The listening socket on that port, bound to that address or to every address.
std::optional<TableRow> listenerRow(const sockaddr_in& address, int about)
{
    std::optional<TableRow> anyAddress;
    for (const inet_diag_msg& row : askKernel(tcpRequest(1u << TCP_LISTEN), true, about)) {
        if (row.id.idiag_sport != address.sin_port || row.idiag_inode == 0)
            continue;
        if (row.id.idiag_src[0] == address.sin_addr.s_addr)
            return TableRow{row.idiag_uid, row.idiag_inode};
        if (row.id.idiag_src[0] == INADDR_ANY && !anyAddress)
            anyAddress = TableRow{row.idiag_uid, row.idiag_inode};
    }
    return anyAddress;
}

std::string socketLink(unsigned long inode)
{
    return "socket:[" + std::to_string(inode) + "]";
}

// Processes whose records the kernel lists under the socket's owner, and
// those it lists under root (a process that made itself undumpable shows as
// root's): only their descriptors are read. Each one found is followed from
// then on, once it is seen to hold the socket through what follows it.
template <typename Found>
void searchProcesses(unsigned long uid, const std::string& wanted, Found found)
{
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return;
    while (const dirent* process = ::readdir(processes)) {
        const char* name = process->d_name;
        if (name[0] < '1' || name[0] > '9')
            continue;
        struct stat record { };
        if (::fstatat(::dirfd(processes), name, &record, 0) != 0 || (record.st_uid != uid && record.st_uid != 0))
            continue;
        const int pid = std::atoi(name);
        const int fd = HolderProcess::descriptorOfPid(pid, wanted);
        if (fd < 0)
            continue;
        std::shared_ptr<const HolderProcess> held = HolderProcess::open(pid);
        if (held && held->holdsAt(fd, wanted))
            found(std::move(held), fd);
    }
    ::closedir(processes);
}

// A process's account is what its token says; the token is read again only
// when the identity known before does not fit any more: another user,
// another program run. That it is still the same process the holder's open
// folder (or its start time) tells.
std::optional<PeerProcess> describe(const HolderProcess& process, std::optional<LoopbackPeer::Identity>& known)
{
    const std::optional<bool> root = process.root();
    if (!root)
        return std::nullopt; // ended while we looked: it holds nothing any more
    const std::string exe = process.exe();
    if (known && known->root == *root && known->exe == exe)
        return known->peer;
    const std::string start = process.start();
    if (start.empty())
        return std::nullopt;
    const uint32_t pid = uint32_t(process.pid());
    const std::optional<ProcessLauncher::Token> token = ProcessLauncher::token(pid);
    // The token was read through the id: it must still name this process.
    if (!token || ProcessLauncher::startTime(pid) != start)
        return std::nullopt;
    PeerProcess peer;
    peer.pid = process.pid();
    peer.account = token->account;
    peer.administrator = token->elevated;
    if (!exe.empty())
        peer.image = WinPath::toWindows(exe);
    known = LoopbackPeer::Identity{*root, exe, peer};
    return peer;
}

// The holders of the connections served lately, as they were described: a
// program that reconnects is found among them without a search of the
// machine, and its token is not read again. Each keeps the descriptor
// number it held its connection under: a program that closed one and opens
// the next mostly gets the same number again.
constexpr size_t kRecentHolders = 32;
std::mutex recentMutex;
std::vector<LoopbackPeer::Holder> recentHolders;

void rememberHolder(const LoopbackPeer::Holder& holder)
{
    std::lock_guard guard(recentMutex);
    const int pid = holder.process->pid();
    std::erase_if(recentHolders, [pid](const LoopbackPeer::Holder& recent) { return recent.process->pid() == pid; });
    recentHolders.insert(recentHolders.begin(), holder);
    if (recentHolders.size() > kRecentHolders)
        recentHolders.pop_back();
}

std::vector<LoopbackPeer::Holder> recentHolderList()
{
    std::lock_guard guard(recentMutex);
    return recentHolders;
}

} // namespace

LoopbackPeer::LoopbackPeer(int connectedSocket)
    : m_socket(connectedSocket)
{
}

std::optional<PeerProcess> LoopbackPeer::ownerOfListener(int connectedSocket)
{
    sockaddr_in theirs{};
    socklen_t length = sizeof theirs;
    if (::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 || theirs.sin_family != AF_INET)
        return std::nullopt;
    const std::optional<TableRow> row = listenerRow(theirs, connectedSocket);
    if (!row)
        return std::nullopt;
    std::optional<PeerProcess> owner;
    searchProcesses(row->uid, socketLink(row->inode), [&](std::shared_ptr<const HolderProcess> process, int) {
        std::optional<Identity> unknown;
        if (!owner)
            owner = describe(*process, unknown);
    });
    return owner;
}

std::vector<PeerProcess> LoopbackPeer::holdersOfRemoteEnd()
{
    const bool firstLook = m_inode == 0;
    // Holders whose descriptor this look has read already.
    bool confirmed = false;
    if (firstLook) {
        sockaddr_in ours{}, theirs{};
        socklen_t length = sizeof ours;
        if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET)
            return {};
        length = sizeof theirs;
        if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 || theirs.sin_family != AF_INET)
            return {};
        // The peer's own socket: its local end is our remote end and vice versa.
        const std::optional<TableRow> row = connectedRow(theirs, ours, m_socket);
        if (!row)
            return {};
        m_inode = row->inode;
        m_uid = row->uid;
        const std::string wanted = socketLink(m_inode);
        for (Holder& recent : recentHolderList()) {
            const int fd = recent.process->holdsAt(recent.fd, wanted) ? recent.fd : recent.process->descriptorOf(wanted);
            if (fd >= 0) {
                m_holders.push_back({std::move(recent.process), fd, std::move(recent.identity)});
                confirmed = true;
                break;
            }
        }
    }
    if (!followHolders(confirmed)) {
        // A client that has closed its end leaves no holder to look for: its
        // blocks still in hand cost no search of the machine.
        if (!firstLook && !farEndHeld()) {
            m_holders.clear();
            return {};
        }
        if (!searchMachine())
            return {};
    }

    std::vector<PeerProcess> holders;
    for (Holder& holder : m_holders) {
        if (std::optional<PeerProcess> peer = describe(*holder.process, holder.identity)) {
            rememberHolder(holder);
            holders.push_back(std::move(*peer));
        }
    }
    return holders;
}

bool LoopbackPeer::farEndHeld() const
{
    sockaddr_in ours{}, theirs{};
    socklen_t length = sizeof ours;
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET)
        return false;
    length = sizeof theirs;
    if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 || theirs.sin_family != AF_INET)
        return false;
    // A socket no process holds any more is listed without an inode.
    const std::optional<TableRow> row = connectedRow(theirs, ours, m_socket);
    return row && row->inode == m_inode;
}

bool LoopbackPeer::followHolders(bool confirmed)
{
    if (m_holders.empty())
        return false;
    const std::string wanted = socketLink(m_inode);
    std::vector<Holder> holding;
    for (const Holder& holder : m_holders) {
        int fd = holder.fd;
        if (!confirmed && !holder.process->holdsAt(fd, wanted))
            fd = holder.process->descriptorOf(wanted);
        if (fd < 0)
            return false; // let go: it may have handed the descriptor on
        holding.push_back({holder.process, fd, holder.identity});
    }
    // A fork keeps the descriptor under its number, across exec too: the
    // processes the holders started, and those they started in turn, may
    // hold it as well. Only that number is read, and only below a holder: a
    // program that starts many (the core started from a shell) costs one
    // look for each child.
    std::vector<int> seen;
    for (const Holder& holder : holding)
        seen.push_back(holder.process->pid());
    for (size_t next = 0; next < holding.size(); ++next) {
        const Holder parent = holding[next];
        for (int child : parent.process->children()) {
            if (std::find(seen.begin(), seen.end(), child) != seen.end())
                continue;
            seen.push_back(child);
            // What was known of a holder under that id goes with the process
            // followed then, which fails to read once that one has ended.
            const auto before = std::find_if(m_holders.begin(), m_holders.end(),
                                             [child](const Holder& known) { return known.process->pid() == child; });
            if (before != m_holders.end() && before->process->holdsAt(parent.fd, wanted)) {
                holding.push_back({before->process, parent.fd, before->identity});
                continue;
            }
            if (!HolderProcess::pidHoldsAt(child, parent.fd, wanted))
                continue;
            std::shared_ptr<const HolderProcess> process = HolderProcess::open(child);
            if (process && process->holdsAt(parent.fd, wanted))
                holding.push_back({std::move(process), parent.fd, std::nullopt});
        }
    }
    m_holders = std::move(holding);
    return true;
}

bool LoopbackPeer::searchMachine()
{
    m_holders.clear();
    searchProcesses(m_uid, socketLink(m_inode), [&](std::shared_ptr<const HolderProcess> process, int fd) {
        m_holders.push_back({std::move(process), fd, std::nullopt});
    });
    return !m_holders.empty();
}

} // namespace kyv::platform
