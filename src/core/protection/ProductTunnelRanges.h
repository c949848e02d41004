#pragma once

#include <string>
#include <vector>

// The product's tunnel address ranges, a build setting: five IPv4 prefixes
// of three octets and one IPv6 prefix of four groups, each without its
// closing dot or colon.
struct ProductTunnelRanges {
    std::vector<std::string> ipv4;
    std::string ipv6;
};

const ProductTunnelRanges& productTunnelRanges();
