#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::agent::sase {

// An IP network: its address (4 or 16 bytes) and mask of the same length.
struct IPNet {
    std::vector<std::uint8_t> IP;
    std::vector<std::uint8_t> Mask;

    // "a.b.c.d/n" or "x::y/n"; the address keeps only the bits in the mask.
    static std::optional<IPNet> parseCIDR(std::string_view text);
    // A plain address, IPv4 as 4 bytes, IPv6 as 16; nothing for anything else.
    static std::optional<std::vector<std::uint8_t>> parseIP(std::string_view text);
    // A mask of that many leading ones out of bits.
    static std::vector<std::uint8_t> CIDRMask(unsigned ones, unsigned bits);
    // The leading ones of a contiguous mask, else nothing.
    static std::optional<unsigned> ones(const std::vector<std::uint8_t>& mask);

    // "a.b.c.d/n"; a mask that is not contiguous is printed in hexadecimal.
    std::string text() const;
};

} // namespace kyv::agent::sase
