/*
 * Splits the build's comma-separated IPv4 prefix list once, on first use, and hands each caller a
 * reference to the same constant object.
 */
#include "core/protection/ProductTunnelRanges.h"

#include <sstream>

const ProductTunnelRanges& productTunnelRanges()
{
    static const ProductTunnelRanges ranges = [] {
        ProductTunnelRanges out;
        std::istringstream list(KYV_PRODUCT_TUNNEL_RANGES_V4);
        for (std::string prefix; std::getline(list, prefix, ',');)
            out.ipv4.push_back(prefix);
        out.ipv6 = KYV_PRODUCT_TUNNEL_RANGE_V6;
        return out;
    }();
    return ranges;
}
