/*
 * Reads and changes Linux interfaces by name over rtnetlink, in the network namespace of the
 * calling thread. A call turns the name into an index, builds a message in a Request, and sends it
 * through a Netlink socket that lives only for that exchange. The changing calls return the errno
 * from the kernel's acknowledgement, or ENODEV when the name has no index. LinuxLink::read makes
 * two exchanges, one for the link and one for the addresses, and merges the answers into one
 * State. No state is kept between calls.
 */
#include "platform/net/LinuxLink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kyv::platform {
namespace {

// One rtnetlink socket for one request; it belongs to the namespace of the
// thread that opens it.
class Netlink {
public:
    // A failed open does not throw: the negative descriptor stays in m_fd, and request() turns it
    // into an error code.
    Netlink() : m_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) { }
    ~Netlink()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The destructor closes m_fd, so a copy would close the same descriptor twice.
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;

    // Sends one request and hands every answer message to onMessage; returns
    // the errno the kernel acknowledged with (0 for a finished dump).
    template <typename OnMessage>
    int request(nlmsghdr* message, OnMessage onMessage)
    {
        // EIO stands in when errno is 0, because returning 0 would tell the caller that the
        // request succeeded.
        if (m_fd < 0)
            return errno ? errno : EIO;
        message->nlmsg_seq = ++m_sequence;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, message, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return errno;
        alignas(nlmsghdr) char buffer[32768];
        for (;;) {
            // An answer can span several datagrams, a dump above all, so reading goes on until a
            // DONE or ERROR message with this request's sequence number ends it.
            ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            // NLMSG_NEXT also reduces got by the aligned size of the message it leaves, which is
            // how NLMSG_OK knows when the datagram is used up.
            for (auto* answer = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(answer, static_cast<unsigned>(got));
                 answer = NLMSG_NEXT(answer, got)) {
                if (answer->nlmsg_seq != m_sequence)
                    continue;
                if (answer->nlmsg_type == NLMSG_DONE)
                    return 0;
                // An acknowledgement is an NLMSG_ERROR message too, with error 0 for success.
                // Failures come as negative errno values, so -17 is returned as 17 (EEXIST).
                if (answer->nlmsg_type == NLMSG_ERROR)
                    return -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(answer))->error;
                onMessage(answer);
            }
        }
    }

private:
    int m_fd;
    uint32_t m_sequence = 0;
};

// A request being built: header, family header, attributes.
struct Request {
    // The zero fill matters: header fields, family fields and padding that nobody sets go to the
    // kernel as 0. The largest request built here, an IPv6 route with a gateway, takes 84 of the
    // 512 bytes: 28 for the headers, twice 20 for the addresses and twice 8 for interface and
    // metric.
    alignas(nlmsghdr) char data[512] = {};

    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(data); }

    // Must run before add(), which finds the end of the message through nlmsg_len. For rtmsg the
    // length starts at 16 + 12 = 28. NLM_F_ACK makes the kernel confirm a request that is not a
    // dump, and without that Netlink::request would wait for an end that does not come.
    template <typename Body>
    Body* start(uint16_t type, uint16_t flags)
    {
        header()->nlmsg_len = NLMSG_LENGTH(sizeof(Body));
        header()->nlmsg_type = type;
        header()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        return reinterpret_cast<Body*>(NLMSG_DATA(header()));
    }

    // Appends one attribute at the aligned end of the message and moves nlmsg_len past it. An IPv4
    // address has rta_len 4 + 4 = 8, so a 28-byte message grows to 36. There is no bounds check,
    // so the attributes of a request must fit in data.
    void add(uint16_t type, const void* value, size_t size)
    {
        auto* attribute = reinterpret_cast<rtattr*>(data + NLMSG_ALIGN(header()->nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), value, size);
        header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    }

    void add32(uint16_t type, uint32_t value) { add(type, &value, sizeof value); }
};

struct Binary {
    int family = AF_INET;
    unsigned char bytes[16] = {};
    size_t size = 4;
};

// A colon selects IPv6, and any other text is tried as IPv4. False means the text is no address of
// that family; out's family and size are set even then.
bool toBinary(const std::string& text, Binary& out)
{
    out.family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    out.size = out.family == AF_INET6 ? 16 : 4;
    return ::inet_pton(out.family, text.c_str(), out.bytes) == 1;
}

// RFC 2863 states as rtnetlink reports them (IFLA_OPERSTATE), mapped onto IF_OPER_STATUS.
uint32_t operStatus(unsigned flags, unsigned char state)
{
    if (!(flags & IFF_UP))
        return 2;
    switch (state) {
    case 0: // unknown: drivers without carrier tracking (dummy, tun) report this while up
    case 6: // up
        return 1;
    case 1:
        return 6; // not present
    case 3:
        return 7; // lower layer down
    case 4:
        return 3; // testing
    case 5:
        return 5; // dormant
    default:
        return 2;
    }
}

// Shared by adding and deleting, which send the same destination, gateway, interface and metric,
// so that a delete describes the route an add would have made. NLM_F_EXCL makes adding an existing
// route fail with EEXIST instead of replacing it.
int route(uint16_t type, const std::string& name, const NetRoute& route)
{
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0)
        return ENODEV;
    Binary destination, nextHop;
    if (!toBinary(route.destination, destination) || !toBinary(route.nextHop, nextHop))
        return EINVAL;
    Request request;
    auto* body = request.start<rtmsg>(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0);
    body->rtm_family = static_cast<unsigned char>(destination.family);
    body->rtm_dst_len = static_cast<unsigned char>(route.prefixLength);
    body->rtm_table = RT_TABLE_MAIN;
    body->rtm_protocol = RTPROT_STATIC;
    bool onLink = std::all_of(nextHop.bytes, nextHop.bytes + nextHop.size, [](unsigned char b) { return b == 0; });
    body->rtm_scope = onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    body->rtm_type = RTN_UNICAST;
    request.add(RTA_DST, destination.bytes, destination.size);
    if (!onLink)
        request.add(RTA_GATEWAY, nextHop.bytes, nextHop.size);
    request.add32(RTA_OIF, index);
    request.add32(RTA_PRIORITY, route.metric);
    Netlink link;
    return link.request(request.header(), [](nlmsghdr*) {});
}

int address(uint16_t type, const std::string& name, const NetAddress& address)
{
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0)
        return ENODEV;
    Binary local;
    if (!toBinary(address.address, local))
        return EINVAL;
    Request request;
    auto* body = request.start<ifaddrmsg>(type, type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0);
    body->ifa_family = static_cast<unsigned char>(local.family);
    body->ifa_prefixlen = static_cast<unsigned char>(address.prefixLength);
    body->ifa_index = index;
    // IFA_ADDRESS would name the peer on a point-to-point link. Giving it the same value as
    // IFA_LOCAL sets up the address without a separate peer.
    request.add(IFA_LOCAL, local.bytes, local.size);
    request.add(IFA_ADDRESS, local.bytes, local.size);
    Netlink link;
    return link.request(request.header(), [](nlmsghdr*) {});
}

} // namespace

std::optional<LinuxLink::State> LinuxLink::read(const std::string& name)
{
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0)
        return std::nullopt;
    State state;
    bool found = false;
    {
        Request request;
        auto* body = request.start<ifinfomsg>(RTM_GETLINK, 0);
        body->ifi_index = static_cast<int>(index);
        Netlink link;
        link.request(request.header(), [&](nlmsghdr* message) {
            if (message->nlmsg_type != RTM_NEWLINK)
                return;
            auto* info = reinterpret_cast<ifinfomsg*>(NLMSG_DATA(message));
            // Stays 0 (unknown) if the answer has no IFLA_OPERSTATE, and operStatus then reports
            // an interface with IFF_UP as up.
            unsigned char oper = 0;
            int length = static_cast<int>(IFLA_PAYLOAD(message));
            for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type == IFLA_OPERSTATE)
                    oper = *reinterpret_cast<unsigned char*>(RTA_DATA(attribute));
                else if (attribute->rta_type == IFLA_MTU)
                    std::memcpy(&state.mtu, RTA_DATA(attribute), sizeof state.mtu);
                else if (attribute->rta_type == IFLA_ADDRESS) {
                    auto* bytes = reinterpret_cast<unsigned char*>(RTA_DATA(attribute));
                    size_t size = RTA_PAYLOAD(attribute);
                    for (size_t i = 0; i < size; ++i) {
                        // Room for a dash, two hex digits and the terminator. The bytes 02 42 AC
                        // give "02", "-42" and "-AC", joined to "02-42-AC".
                        char part[4];
                        std::snprintf(part, sizeof part, i ? "-%02X" : "%02X", bytes[i]);
                        state.mac += part;
                    }
                }
            }
            state.operStatus = operStatus(info->ifi_flags, oper);
            found = true;
        });
    }
    if (!found)
        return std::nullopt;
    Request request;
    // The dump returns the addresses of every interface in the namespace, both families, so the
    // callback picks those with the wanted index.
    auto* body = request.start<ifaddrmsg>(RTM_GETADDR, NLM_F_DUMP);
    body->ifa_family = AF_UNSPEC;
    Netlink link;
    link.request(request.header(), [&](nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWADDR)
            return;
        auto* info = reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(message));
        if (info->ifa_index != index)
            return;
        int length = static_cast<int>(IFA_PAYLOAD(message));
        const void* local = nullptr;
        for (auto* attribute = IFA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
            // IFA_LOCAL wins in either order: it replaces an IFA_ADDRESS seen earlier, and a later
            // IFA_ADDRESS does not replace it. IPv6 addresses usually carry IFA_ADDRESS alone.
            if (attribute->rta_type == IFA_LOCAL || (attribute->rta_type == IFA_ADDRESS && !local))
                local = RTA_DATA(attribute);
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (local && ::inet_ntop(info->ifa_family, local, text, sizeof text))
            state.addresses.push_back(NetAddress{text, info->ifa_prefixlen});
    });
    return state;
}

int LinuxLink::addRoute(const std::string& name, const NetRoute& r)
{
    return route(RTM_NEWROUTE, name, r);
}

int LinuxLink::deleteRoute(const std::string& name, const NetRoute& r)
{
    return route(RTM_DELROUTE, name, r);
}

int LinuxLink::setMtu(const std::string& name, uint32_t mtu)
{
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0)
        return ENODEV;
    Request request;
    auto* body = request.start<ifinfomsg>(RTM_NEWLINK, 0);
    body->ifi_index = static_cast<int>(index);
    // ifi_flags and ifi_change stay 0, so the interface's up or down state is not touched.
    request.add32(IFLA_MTU, mtu);
    Netlink link;
    return link.request(request.header(), [](nlmsghdr*) {});
}

int LinuxLink::setUp(const std::string& name, bool up)
{
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0)
        return ENODEV;
    Request request;
    auto* body = request.start<ifinfomsg>(RTM_NEWLINK, 0);
    body->ifi_index = static_cast<int>(index);
    // ifi_change is the mask of flags to alter. With IFF_UP alone in it, ifi_flags of 0 takes the
    // interface down and leaves its other flags as they are.
    body->ifi_change = IFF_UP;
    body->ifi_flags = up ? IFF_UP : 0;
    Netlink link;
    return link.request(request.header(), [](nlmsghdr*) {});
}

int LinuxLink::addAddress(const std::string& name, const NetAddress& a)
{
    return address(RTM_NEWADDR, name, a);
}

int LinuxLink::deleteAddress(const std::string& name, const NetAddress& a)
{
    return address(RTM_DELADDR, name, a);
}

} // namespace kyv::platform
