#include "platform/sockets/CurlGuard.h"

#include "platform/sockets/HostsFile.h"
#include "platform/sockets/OutboundGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kyv::platform {

namespace {

// The host part of the transfer's URL, without the brackets of an IPv6 literal.
std::string hostOf(CURL* handle)
{
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return {};
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK || curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return {};
    std::string text(host);
    curl_free(host);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    return text;
}

bool isAddress(const std::string& text)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool isLocalhost(const std::string& host)
{
    const std::string suffix = ".localhost";
    return ::strcasecmp(host.c_str(), "localhost") == 0 || (host.size() > suffix.size() && ::strcasecmp(host.c_str() + host.size() - suffix.size(), suffix.c_str()) == 0);
}

// Before every look-up. Address literals need none, and libcurl answers
// localhost itself; a name of the hosts file is connected to its address
// (the look-up libcurl then makes is of that address); any other name would
// go to a DNS server.
int resolverStart(void*, void*, void* handle)
{
    const std::string host = hostOf(static_cast<CURL*>(handle));
    if (isAddress(host) || isLocalhost(host) || HostsFile::lookup(host))
        return 0;
    OutboundGuard::check("dns", host.empty() ? std::string("(no host)") : host, 53);
    return 1;
}

curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address)
{
    sockaddr_storage storage{};
    std::memcpy(&storage, &address->addr, std::min<size_t>(address->addrlen, sizeof storage));
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address->family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    } else {
        return CURL_SOCKET_BAD;
    }
    if (OutboundGuard::check("http", text, port) != OutboundGuard::Verdict::Send)
        return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The hosts file as connect-to rules, each name to its address on any port:
// the URL keeps the name, so the Host header and the certificate check are
// those of the name. libcurl reads the list at every transfer and keeps no
// copy of it, so each list lives as long as the process: one list for each
// content the file had, read afresh for every new handle.
curl_slist* hostsFileTargets()
{
    std::string rules;
    for (const HostsFile::Entry& entry : HostsFile::read())
        for (const std::string& name : entry.names)
            rules += name + "::" + entry.address + ":\n";
    if (rules.empty())
        return nullptr;
    static std::mutex mutex;
    static auto* lists = new std::map<std::string, curl_slist*>();
    std::lock_guard lock(mutex);
    curl_slist*& list = (*lists)[rules];
    if (!list) {
        for (size_t start = 0, end; (end = rules.find('\n', start)) != std::string::npos; start = end + 1) {
            curl_slist* grown = curl_slist_append(list, rules.substr(start, end - start).c_str());
            if (!grown) {
                curl_slist_free_all(list);
                list = nullptr;
                lists->erase(rules);
                return nullptr;
            }
            list = grown;
        }
    }
    return list;
}

} // namespace

CURL* CurlGuard::newHandle()
{
    CURL* handle = curl_easy_init();
    if (!handle)
        return nullptr;
    if (!guard(handle)) {
        curl_easy_cleanup(handle);
        return nullptr;
    }
    return handle;
}

bool CurlGuard::reset(CURL* handle)
{
    curl_easy_reset(handle);
    return guard(handle);
}

bool CurlGuard::guard(CURL* handle)
{
    if (curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &openSocket) != CURLE_OK || curl_easy_setopt(handle, CURLOPT_RESOLVER_START_FUNCTION, &resolverStart) != CURLE_OK || curl_easy_setopt(handle, CURLOPT_RESOLVER_START_DATA, handle) != CURLE_OK)
        return false;
    curl_slist* targets = hostsFileTargets();
    return !targets || curl_easy_setopt(handle, CURLOPT_CONNECT_TO, targets) == CURLE_OK;
}

} // namespace kyv::platform
