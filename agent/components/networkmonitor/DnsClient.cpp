/*
 * Resolves a host name to IPv4 addresses by driving c-ares by hand. Each look-up fetches the
 * server list, drops servers the outbound guard refuses, opens a channel of its own and polls its
 * sockets until the callback has filled in a Query or the time is up. Because the channel and the
 * Query belong to one call, look-ups share only the one-time library set-up and the two members
 * set in the constructor.
 */
#include "agent/components/networkmonitor/DnsClient.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

#include "agent/kelbrin/windowsapi/Iphlpapi.h"
#include "platform/sockets/OutboundGuard.h"

namespace kyv::agent::networkmonitor {

namespace {

// Filled in by onAnswer and read by the polling loop on the same thread, so it needs no lock.
struct Query {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> addresses;
};

// Sets done on failure too, otherwise the loop would run on to its deadline. The address list ends
// with a null pointer, and each entry is turned into text according to the host's address family.
void onAnswer(void* arg, int status, int, hostent* host)
{
    auto* query = static_cast<Query*>(arg);
    query->done = true;
    query->status = status;
    if (status != ARES_SUCCESS || !host) return;
    for (char** entry = host->h_addr_list; *entry; ++entry) {
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(host->h_addrtype, *entry, text, sizeof text)) query->addresses.emplace_back(text);
    }
}

// ares_library_init must not run in two threads at once, hence call_once. The status is kept, so a
// failed start is reported by each later look-up and not tried again.
Error libraryReady()
{
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status == ARES_SUCCESS ? Error{} : Error::make(std::string("ares_library_init: ") + ares_strerror(status));
}

} // namespace

// An empty function is replaced here, so servers_ can be called without a check. It is a function
// and not a fixed list so that a look-up after a network change sees the new servers.
DnsClient::DnsClient(std::chrono::milliseconds timeout, ServerList servers)
    : timeout_(timeout), servers_(servers ? std::move(servers) : ServerList(&DnsClient::InterfaceServers))
{
}

// Keeps the order in which the adapters give the servers and drops repeats, as two adapters may
// name the same one. No server at all is an empty list and not an error.
Result<std::vector<std::string>> DnsClient::InterfaceServers()
{
    auto adapters = windowsapi::GetAdapterAddresses();
    if (adapters.err) return {{}, Error::wrap("InterfaceServers", adapters.err)};
    std::vector<std::string> servers;
    for (const auto* adapter = adapters.value.first(); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != windowsapi::IfOperStatusUp) continue;
        for (const auto* server = adapter->FirstDnsServerAddress; server; server = server->Next) {
            const ::sockaddr* address = server->Address.lpSockaddr;
            if (!address || address->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* v4 = reinterpret_cast<const ::sockaddr_in*>(address);
            if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) continue;
            if (std::find(servers.begin(), servers.end(), text) == servers.end()) servers.emplace_back(text);
        }
    }
    return {servers, {}};
}

Result<std::vector<std::string>> DnsClient::LookupHost(const ContextPtr& ctx, const std::string& host)
{
    const std::string what = "lookup " + host;
    if (Error err = libraryReady()) return {{}, Error::wrap(what, err)};
    auto configured = servers_();
    if (configured.err) return {{}, Error::wrap(what, configured.err)};
    // Packets go only where the outbound guard lets them; others are
    // journaled there and never asked.
    std::string csv;
    for (const auto& server : configured.value) {
        if (platform::OutboundGuard::check("udp", server, 53) != platform::OutboundGuard::Verdict::Send) continue;
        csv += (csv.empty() ? "" : ",") + server + ":53";
    }
    if (csv.empty()) return {{}, Error::make(what + ": no reachable DNS server on the interfaces")};

    ares_options options{};
    // The name is asked for exactly as given, with no search domains added and no host aliases
    // applied.
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    options.timeout = static_cast<int>(timeout_.count());
    options.tries = 1;
    char lookups[] = "b"; // DNS only: no hosts file
    options.lookups = lookups;
    ares_channel channel = nullptr;
    // c-ares reads only the option fields named in this mask, and ARES_OPT_TIMEOUTMS makes it take
    // the timeout as milliseconds.
    const int optmask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
    if (int status = ares_init_options(&channel, &options, optmask); status != ARES_SUCCESS)
        return {{}, Error::make(what + ": " + ares_strerror(status))};
    if (int status = ares_set_servers_ports_csv(channel, csv.c_str()); status != ARES_SUCCESS) {
        ares_destroy(channel);
        return {{}, Error::make(what + ": " + ares_strerror(status))};
    }

    Query query;
    // The callback may run before this call returns, in which case the loop below is never
    // entered.
    ares_gethostbyname(channel, host.c_str(), AF_INET, &onAnswer, &query);
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool timedOut = false;
    while (!query.done) {
        if (ctx->done() || std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            break;
        }
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<pollfd> fds;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
            if (events) fds.push_back({sockets[i], events, 0});
        }
        // Short steps, so that the end of ctx is seen soon.
        ::poll(fds.data(), fds.size(), 50);
        std::vector<ares_socket_t> readable, writable;
        for (const auto& fd : fds) {
            if (fd.revents & (POLLIN | POLLERR | POLLHUP)) readable.push_back(fd.fd);
            if (fd.revents & POLLOUT) writable.push_back(fd.fd);
        }
        if (readable.empty() && writable.empty()) {
            // A call without sockets lets c-ares handle its own timeouts, which can finish the
            // query even if no packet arrives.
            ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        } else {
            for (auto fd : readable) ares_process_fd(channel, fd, ARES_SOCKET_BAD);
            for (auto fd : writable) ares_process_fd(channel, ARES_SOCKET_BAD, fd);
        }
    }
    // Ends a pending query through its callback, which only touches `query`.
    ares_destroy(channel);

    // Tested before the status, because destroying the channel has by then completed the query
    // with a status of its own. An ended context is reported with its own error, the deadline here
    // as an i/o timeout.
    if (timedOut) {
        if (ctx->done()) return {{}, Error::wrap(what, ctx->err())};
        return {{}, Error::make(what + ": i/o timeout")};
    }
    if (query.status != ARES_SUCCESS) return {{}, Error::make(what + ": " + ares_strerror(query.status))};
    if (query.addresses.empty()) return {{}, Error::make(what + ": no such host")};
    return {query.addresses, {}};
}

} // namespace kyv::agent::networkmonitor
