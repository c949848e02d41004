/*
 * Turns the text of a WireGuard configuration into checked fields and hands out copies of them,
 * while the platform subclass created in instance() runs the tunnel itself. setConfig fills the
 * fields in one pass under m_lock, and the getters take the same lock. Each getter locks on its
 * own, so values fetched one after another belong together only if no setConfig runs in between. A
 * port given to setPort has to come after setConfig, because an Endpoint line overwrites it.
 */
#include "core/vpn/WireguardManager.h"

#include "common/KYVLogger.h"
#include "corelib/Base64.h"
#include "core/vpn/WireguardManagerWindows.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>

namespace {

constexpr size_t kKeyBytes = 32;

std::string trimBlanks(const std::string& text)
{
    // Text of blanks only must leave here, since substr throws for a start of npos. Otherwise the
    // length is last - first + 1: for " \tabc " that is 4 - 2 + 1 = 3.
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty piece, so
// the first element exists in every result. The separator must not be empty, or the search would
// never move on.
std::vector<std::string> splitAt(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool isKey(const std::string& text)
{
    return decodeBase64(text).size() == kKeyBytes;
}

bool isIpv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// "/" and one or two digits up to 32 after it; the address part is checked
// where it is converted.
bool hasPrefixLength(const std::string& network)
{
    const size_t slash = network.find('/');
    if (slash == std::string::npos)
        return false;
    const std::string prefix = network.substr(slash + 1);
    // At most two characters, which also keeps atoi in range: "/24" passes, while "/", "/033" and
    // "/33" are refused, the last by the comparison at the end.
    if (prefix.empty() || prefix.size() > 2)
        return false;
    for (unsigned char c : prefix) {
        if (!std::isdigit(c))
            return false;
    }
    return std::atoi(prefix.c_str()) <= 32;
}

// Reads digits up to the first other character, so "51820x" gives 51820 and text without a leading
// digit gives 0. It stops once the value passes 65535, so a long run of digits cannot overflow:
// "99999999" ends at 99999.
int leadingNumber(const std::string& text)
{
    int value = 0;
    for (size_t i = 0; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value <= 65535; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

void warnOneSplit(const char* name, const std::string& line)
{
    KYV_LOG(LOG_WARN, std::string("Wireguard config parsing, only got one split for ") + name + " from " + line);
}

} // namespace

WireguardManager* WireguardManager::instance()
{
    static std::once_flag once;
    static WireguardManager* manager = nullptr;
    // Created once, even with several threads calling, and not deleted in this function, so
    // callers share one object and do not own it.
    std::call_once(once, [] { manager = new WireguardManagerWindows; });
    return manager;
}

// True only when both keys, the address, the endpoint and at least one network are present; DNS
// may be missing. A value that fails its check empties the fields again, whereas a merely missing
// one returns false and keeps what was read.
bool WireguardManager::setConfig(const WireguardConfig& record)
{
    std::lock_guard lock(m_lock);
    m_endpointIp.clear();
    m_publicKey.clear();
    m_privateKey.clear();
    m_address.clear();
    m_allowedIps.clear();
    m_dns.clear();
    bool refused = false;

    static const char* const kNames[] = {"PrivateKey", "PublicKey", "Endpoint", "Address", "DNS", "AllowedIPs"};
    for (const std::string& line : splitAt(record.config, "\n")) {
        if (line.empty())
            continue;
        const char* name = nullptr;
        // The name may stand anywhere in the line and the first match in the order of kNames wins.
        for (const char* candidate : kNames) {
            if (line.find(candidate) != std::string::npos) {
                name = candidate;
                break;
            }
        }
        if (!name)
            continue;
        const std::string key = name;
        // The blanks belong to the separator: Base64 of 32 bytes ends in "=", and a split at the
        // bare sign would cut into the key.
        const std::vector<std::string> pieces = splitAt(line, " = ");
        if (pieces.size() < 2) {
            // The private key's line is device material: its text stays out
            // of the log.
            if (key == "PrivateKey")
                KYV_LOG(LOG_WARN, "Wireguard config parsing, only got one split for PrivateKey");
            else
                warnOneSplit(key == "Endpoint" ? "EndPoint" : name, line);
            continue;
        }
        const std::string value = trimBlanks(pieces[1]);
        if (key == "PrivateKey") {
            if (isKey(value)) {
                m_privateKey = value;
            } else {
                KYV_LOG(LOG_WARN, "Wireguard config parsing, the private key is not Base64 of 32 bytes");
                // Parsing goes on after a refusal, so that one pass logs every bad value.
                refused = true;
            }
        } else if (key == "PublicKey") {
            if (isKey(value)) {
                m_publicKey = value;
            } else {
                KYV_LOG(LOG_WARN, "Wireguard config parsing, the public key is not Base64 of 32 bytes: " + value);
                refused = true;
            }
        } else if (key == "Endpoint") {
            const std::vector<std::string> parts = splitAt(value, ":");
            if (parts.size() < 2) {
                warnOneSplit("ip:address", value);
                continue;
            }
            m_endpointIp = trimBlanks(parts[0]);
            m_port = leadingNumber(trimBlanks(parts[1]));
        } else if (key == "Address") {
            // The prefix length is dropped, as only the address is kept. Without a slash, find
            // gives npos and substr takes the whole value.
            const std::string address = value.substr(0, value.find('/'));
            if (isIpv4(address)) {
                m_address = address;
            } else {
                KYV_LOG(LOG_WARN, "Wireguard config parsing, the address is not an IPv4 address: " + value);
                refused = true;
            }
        } else if (key == "DNS") {
            // Kept as raw text, commas included, and not checked here.
            m_dns = value;
        } else {
            // wg and wg-quick write a blank after each comma.
            for (const std::string& piece : splitAt(value, ",")) {
                const std::string network = trimBlanks(piece);
                // A trailing or doubled comma leaves an empty piece, which is passed over and not
                // refused.
                if (network.empty())
                    continue;
                if (!hasPrefixLength(network)) {
                    KYV_LOG(LOG_WARN, "Wireguard config parsing, allowed network without a prefix length of 0 to 32: " + network);
                    refused = true;
                    continue;
                }
                if (!isIpv4(network.substr(0, network.find('/')))) {
                    KYV_LOG(LOG_WARN, "Wireguard config parsing, allowed network whose address is not an IPv4 address: " + network);
                    refused = true;
                    continue;
                }
                m_allowedIps.push_back(network);
            }
        }
    }

    // The overrides come after the lines so that they win over them, or stand in for a missing
    // one. The port is still the one from the Endpoint line.
    if (!record.forceNodeIP.empty()) {
        m_endpointIp = record.forceNodeIP;
        KYV_LOG(LOG_INFO, "Wireguard config parsing, forcing endpoint IP to " + record.forceNodeIP);
    }
    if (!record.forceNodePublicKey.empty()) {
        KYV_LOG(LOG_INFO, "Wireguard config parsing, forcing public key to " + record.forceNodePublicKey);
        if (isKey(record.forceNodePublicKey)) {
            m_publicKey = record.forceNodePublicKey;
        } else {
            KYV_LOG(LOG_WARN, "Wireguard config parsing, the forced public key is not Base64 of 32 bytes");
            refused = true;
        }
    }
    // Leaves no half-read configuration for the getters to return.
    if (refused) {
        m_endpointIp.clear();
        m_publicKey.clear();
        m_privateKey.clear();
        m_address.clear();
        m_allowedIps.clear();
        m_dns.clear();
        return false;
    }
    return !m_allowedIps.empty() && !m_address.empty() && !m_endpointIp.empty() && !m_publicKey.empty() && !m_privateKey.empty();
}

bool WireguardManager::setPort(int port)
{
    // As unsigned, a negative port becomes huge (-1 turns into 4294967295), so one comparison
    // covers both ends. 0 is accepted, and a refused port leaves the old one in place.
    if (static_cast<unsigned>(port) > 65535)
        return false;
    std::lock_guard lock(m_lock);
    m_port = port;
    return true;
}

std::string WireguardManager::getAddress()
{
    std::lock_guard lock(m_lock);
    return m_address;
}

std::vector<std::string> WireguardManager::getAllowedIPs()
{
    // Returns a copy, so the caller can walk the list without the lock while another setConfig
    // rebuilds it.
    std::lock_guard lock(m_lock);
    return m_allowedIps;
}

std::string WireguardManager::getDns()
{
    std::lock_guard lock(m_lock);
    return m_dns;
}

int WireguardManager::getPort()
{
    std::lock_guard lock(m_lock);
    return m_port;
}

std::string WireguardManager::getPrivateKey()
{
    std::lock_guard lock(m_lock);
    return m_privateKey;
}

std::string WireguardManager::getPublicKey()
{
    std::lock_guard lock(m_lock);
    return m_publicKey;
}

std::string WireguardManager::getEndpointIp()
{
    // May be the forced node address. setConfig does not check this text as IPv4, so it can also
    // be a host name.
    std::lock_guard lock(m_lock);
    return m_endpointIp;
}
