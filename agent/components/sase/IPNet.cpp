/*
 * Converts IP networks between text and raw bytes in network order. parseCIDR builds on parseIP
 * for the address and CIDRMask for the mask, while text goes the other way and uses ones to
 * recover the prefix length. The byte count, 4 or 16, is what tells the address family throughout.
 */
#include "agent/components/sase/IPNet.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>

namespace kyv::agent::sase {

std::optional<std::vector<std::uint8_t>> IPNet::parseIP(std::string_view text)
{
    // Copied because inet_pton needs a NUL-terminated string, which a string_view does not
    // promise.
    std::string address(text);
    std::uint8_t bytes[16];
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return std::vector<std::uint8_t>(bytes, bytes + 4);
    if (address.find('%') == std::string::npos && ::inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        return std::vector<std::uint8_t>(bytes, bytes + 16);
    return std::nullopt;
}

// Sets bits from the top of each byte: 20 ones of 32 bits give ff ff f0 00. bits must be a
// multiple of 8, as the mask has bits / 8 bytes.
std::vector<std::uint8_t> IPNet::CIDRMask(unsigned ones, unsigned bits)
{
    std::vector<std::uint8_t> mask(bits / 8, 0);
    for (unsigned bit = 0; bit < ones && bit < bits; ++bit) mask[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    return mask;
}

std::optional<IPNet> IPNet::parseCIDR(std::string_view text)
{
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = parseIP(text.substr(0, slash));
    if (!ip) return std::nullopt;
    std::string_view length = text.substr(slash + 1);
    unsigned prefix = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), prefix);
    unsigned bits = static_cast<unsigned>(ip->size() * 8);
    // Requires the number to use up the whole text, so "24x" and "+24" are refused, as is 33 for
    // IPv4.
    if (length.empty() || length.size() > 3 || ec != std::errc() || end != length.data() + length.size() || prefix > bits)
        return std::nullopt;
    IPNet out{*ip, CIDRMask(prefix, bits)};
    for (std::size_t i = 0; i < out.IP.size(); ++i) out.IP[i] &= out.Mask[i];
    return out;
}

std::optional<unsigned> IPNet::ones(const std::vector<std::uint8_t>& mask)
{
    unsigned count = 0;
    bool zeros = false;
    for (std::uint8_t byte : mask) {
        for (int bit = 7; bit >= 0; --bit) {
            bool one = (byte >> bit) & 1;
            if (one && zeros) return std::nullopt;
            if (one) ++count;
            else zeros = true;
        }
    }
    return count;
}

std::string IPNet::text() const
{
    char address[INET6_ADDRSTRLEN] = {};
    if (IP.size() == 4) ::inet_ntop(AF_INET, IP.data(), address, sizeof address);
    else if (IP.size() == 16) ::inet_ntop(AF_INET6, IP.data(), address, sizeof address);
    auto prefix = ones(Mask);
    if (prefix) return std::string(address) + "/" + std::to_string(*prefix);
    std::string hex;
    char pair[3];
    for (std::uint8_t byte : Mask) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return std::string(address) + "/" + hex;
}

} // namespace kyv::agent::sase
