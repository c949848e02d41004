#include "platform/sockets/LoopbackPeer.h"

#include "platform/processes/ProcessLauncher.h"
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
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace kyv::platform {

namespace {

struct TableRow {
    unsigned long uid = 0;
    unsigned long inode = 0;
};

// The kernel's socket diagnostics: one exact lookup, or a dump of the sockets
// in the given states. The netlink socket belongs to the calling thread's
// network namespace, where the same port may belong to another process than
// in the main thread's.
std::vector<inet_diag_msg> askKernel(const inet_diag_req_v2& request, bool dump)
{
    std::vector<inet_diag_msg> rows;
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return rows;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = uint16_t(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != ssize_t(sizeof message)) {
        ::close(diag);
        return rows;
    }
    alignas(nlmsghdr) char buffer[32768];
    bool done = false;
    while (!done) {
        const ssize_t size = ::recv(diag, buffer, sizeof buffer, 0);
        if (size <= 0)
            break;
        int remaining = int(size);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                rows.push_back(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
        }
        // An exact lookup answers with one message and no end mark.
        done = done || !dump;
    }
    ::close(diag);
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

// The socket whose own end is `local` and whose far end is `remote`.
std::optional<TableRow> connectedRow(const sockaddr_in& local, const sockaddr_in& remote)
{
    inet_diag_req_v2 request = tcpRequest(~0u);
    request.id.idiag_sport = local.sin_port;
    request.id.idiag_dport = remote.sin_port;
    request.id.idiag_src[0] = local.sin_addr.s_addr;
    request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    for (const inet_diag_msg& row : askKernel(request, false))
        if (row.idiag_inode != 0)
            return TableRow{row.idiag_uid, row.idiag_inode};
    return std::nullopt;
}

// The listening socket on that port, bound to that address or to every address.
std::optional<TableRow> listenerRow(const sockaddr_in& address)
{
    std::optional<TableRow> anyAddress;
    for (const inet_diag_msg& row : askKernel(tcpRequest(1u << TCP_LISTEN), true)) {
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

bool linkIs(int folder, const char* name, const std::string& wanted)
{
    char link[64];
    const ssize_t size = ::readlinkat(folder, name, link, sizeof link);
    return size == ssize_t(wanted.size()) && wanted.compare(0, wanted.size(), link, size_t(size)) == 0;
}

// A descriptor number under which a process holds the socket; -1 when it
// holds none (or has ended). The newest descriptors are read first: a
// program's connection is mostly among the last it opened.
int descriptorIn(int pid, const std::string& wanted)
{
    DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!fds)
        return -1;
    std::vector<int> numbers;
    while (const dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] != '.')
            numbers.push_back(std::atoi(fd->d_name));
    }
    std::sort(numbers.begin(), numbers.end());
    int found = -1;
    for (auto number = numbers.rbegin(); number != numbers.rend() && found < 0; ++number) {
        if (linkIs(::dirfd(fds), std::to_string(*number).c_str(), wanted))
            found = *number;
    }
    ::closedir(fds);
    return found;
}

// Whether a process holds the socket under that descriptor number.
bool holdsAt(int pid, int fd, const std::string& wanted)
{
    const std::string name = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char link[64];
    const ssize_t size = ::readlink(name.c_str(), link, sizeof link);
    return size == ssize_t(wanted.size()) && wanted.compare(0, wanted.size(), link, size_t(size)) == 0;
}

// A small file of /proc read whole with plain calls (these run for every
// block a client sends); its size, -1 when it cannot be read.
ssize_t readSmall(const std::string& path, char* buffer, size_t size)
{
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return -1;
    size_t filled = 0;
    while (filled + 1 < size) {
        const size_t wanted = size - 1 - filled;
        const ssize_t got = ::read(file, buffer + filled, wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += size_t(got);
        // A file of /proc gives all it has at once when the buffer holds it.
        if (size_t(got) < wanted)
            break;
    }
    ::close(file);
    buffer[filled] = '\0';
    return ssize_t(filled);
}

// The processes a process started that still run, from each of its threads.
std::vector<int> childrenOf(int pid)
{
    std::vector<int> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    DIR* threads = ::opendir(tasks.c_str());
    if (!threads)
        return children;
    std::string list;
    char chunk[4096];
    while (const dirent* thread = ::readdir(threads)) {
        if (thread->d_name[0] == '.')
            continue;
        const int file = ::open((tasks + thread->d_name + "/children").c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0)
            continue;
        // Read to its end: a child left out would be a holder not checked.
        list.clear();
        for (ssize_t got; (got = ::read(file, chunk, sizeof chunk)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            list.append(chunk, size_t(got));
        }
        ::close(file);
        for (const char* next = list.c_str(); *next;) {
            char* end = nullptr;
            const long child = std::strtol(next, &end, 10);
            if (end == next)
                break;
            children.push_back(int(child));
            next = end;
        }
    }
    ::closedir(threads);
    return children;
}

// Processes whose records the kernel lists under the socket's owner, and
// those it lists under root (a process that made itself undumpable shows as
// root's): only their descriptors are read.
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
        const int fd = descriptorIn(pid, wanted);
        if (fd >= 0)
            found(pid, fd);
    }
    ::closedir(processes);
}

// The kernel's start time of a process (field 22 of its stat line) and
// whether its real and effective user are root; none when it does not run.
std::optional<std::pair<std::string, bool>> startAndRoot(int pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    char text[2048];
    if (readSmall(folder + "/stat", text, sizeof text) <= 0)
        return std::nullopt;
    const char* field = std::strrchr(text, ')');
    if (!field)
        return std::nullopt;
    ++field;
    // Fields after the name start at the state (field 3).
    for (int index = 3; index < 22 && field; ++index)
        field = std::strchr(field + 1, ' ');
    if (!field)
        return std::nullopt;
    const char* end = std::strchr(field + 1, ' ');
    std::string start(field + 1, end ? size_t(end - field - 1) : std::strlen(field + 1));
    if (readSmall(folder + "/status", text, sizeof text) <= 0)
        return std::nullopt;
    const char* uid = std::strstr(text, "\nUid:");
    if (!uid)
        return std::nullopt;
    char* next = nullptr;
    const unsigned long real = std::strtoul(uid + 5, &next, 10);
    const unsigned long effective = std::strtoul(next, nullptr, 10);
    return std::pair{std::move(start), real == 0 && effective == 0};
}

// A process's account is what its token says; the token is read again only
// when the identity known before does not fit any more: another process
// under the same id, another user, another program run.
std::optional<PeerProcess> describe(int pid, std::optional<LoopbackPeer::Identity>& known)
{
    const std::optional<std::pair<std::string, bool>> now = startAndRoot(pid);
    if (!now)
        return std::nullopt; // ended while we looked: it holds nothing any more
    char link[4096];
    const ssize_t size = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link);
    const std::string exe = size > 0 ? std::string(link, size_t(size)) : std::string();
    if (known && known->start == now->first && known->root == now->second && known->exe == exe)
        return known->peer;
    const std::optional<ProcessLauncher::Token> token = ProcessLauncher::token(uint32_t(pid));
    if (!token || ProcessLauncher::startTime(uint32_t(pid)) != now->first)
        return std::nullopt;
    PeerProcess peer;
    peer.pid = pid;
    peer.account = token->account;
    peer.administrator = token->elevated;
    if (!exe.empty())
        peer.image = WinPath::toWindows(exe);
    known = LoopbackPeer::Identity{now->first, now->second, exe, peer};
    return peer;
}

std::optional<PeerProcess> describe(int pid)
{
    std::optional<LoopbackPeer::Identity> unknown;
    return describe(pid, unknown);
}

// The holders of the connections served lately, as they were described: a
// program that reconnects is found among them without a search of the
// machine, and its token is not read again.
constexpr size_t kRecentHolders = 32;
std::mutex recentMutex;
// With the descriptor number each held its connection under: a program that
// closed one and opens the next mostly gets the same number again.
struct RecentHolder {
    int pid = 0;
    int fd = -1;
    std::optional<LoopbackPeer::Identity> identity;
};
std::vector<RecentHolder> recentHolders;

void rememberHolder(int pid, int fd, const std::optional<LoopbackPeer::Identity>& identity)
{
    std::lock_guard guard(recentMutex);
    std::erase_if(recentHolders, [pid](const RecentHolder& recent) { return recent.pid == pid; });
    recentHolders.insert(recentHolders.begin(), RecentHolder{pid, fd, identity});
    if (recentHolders.size() > kRecentHolders)
        recentHolders.pop_back();
}

std::vector<RecentHolder> recentHolderList()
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
    const std::optional<TableRow> row = listenerRow(theirs);
    if (!row)
        return std::nullopt;
    std::optional<PeerProcess> owner;
    searchProcesses(row->uid, socketLink(row->inode), [&](int pid, int) {
        if (!owner)
            owner = describe(pid);
    });
    return owner;
}

std::vector<PeerProcess> LoopbackPeer::holdersOfRemoteEnd()
{
    const bool firstLook = m_inode == 0;
    if (firstLook) {
        sockaddr_in ours{}, theirs{};
        socklen_t length = sizeof ours;
        if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&ours), &length) != 0 || ours.sin_family != AF_INET)
            return {};
        length = sizeof theirs;
        if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&theirs), &length) != 0 || theirs.sin_family != AF_INET)
            return {};
        // The peer's own socket: its local end is our remote end and vice versa.
        const std::optional<TableRow> row = connectedRow(theirs, ours);
        if (!row)
            return {};
        m_inode = row->inode;
        m_uid = row->uid;
        const std::string wanted = socketLink(m_inode);
        for (RecentHolder& recent : recentHolderList()) {
            const int fd = holdsAt(recent.pid, recent.fd, wanted) ? recent.fd : descriptorIn(recent.pid, wanted);
            if (fd >= 0) {
                m_holders.push_back({recent.pid, fd, std::move(recent.identity)});
                break;
            }
        }
    }
    if (!followHolders()) {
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
        if (std::optional<PeerProcess> peer = describe(holder.pid, holder.identity)) {
            rememberHolder(holder.pid, holder.fd, holder.identity);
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
    const std::optional<TableRow> row = connectedRow(theirs, ours);
    return row && row->inode == m_inode;
}

bool LoopbackPeer::followHolders()
{
    if (m_holders.empty())
        return false;
    const std::string wanted = socketLink(m_inode);
    std::vector<Holder> holding;
    for (const Holder& holder : m_holders) {
        const int fd = holdsAt(holder.pid, holder.fd, wanted) ? holder.fd : descriptorIn(holder.pid, wanted);
        if (fd < 0)
            return false; // let go: it may have handed the descriptor on
        holding.push_back({holder.pid, fd, holder.identity});
    }
    // A fork keeps the descriptor under its number, across exec too: the
    // processes the holders started, and those they started in turn, may
    // hold it as well. Only that number is read, and only below a holder: a
    // program that starts many (the core started from a shell) costs one
    // look for each child.
    std::vector<int> seen;
    for (const Holder& holder : holding)
        seen.push_back(holder.pid);
    for (size_t next = 0; next < holding.size(); ++next) {
        const Holder parent = holding[next];
        for (int child : childrenOf(parent.pid)) {
            if (std::find(seen.begin(), seen.end(), child) != seen.end())
                continue;
            seen.push_back(child);
            if (holdsAt(child, parent.fd, wanted)) {
                const auto before = std::find_if(m_holders.begin(), m_holders.end(),
                                                 [child](const Holder& known) { return known.pid == child; });
                holding.push_back({child, parent.fd, before == m_holders.end() ? std::nullopt : before->identity});
            }
        }
    }
    m_holders = std::move(holding);
    return true;
}

bool LoopbackPeer::searchMachine()
{
    m_holders.clear();
    searchProcesses(m_uid, socketLink(m_inode), [&](int pid, int fd) { m_holders.push_back({pid, fd, {}}); });
    return !m_holders.empty();
}

} // namespace kyv::platform
