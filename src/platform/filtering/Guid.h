#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyv::platform {

// A Windows GUID, laid out as the SDK declares one, so that the filtering
// platform's layer, sublayer and condition keys can be written as the SDK
// defines them.
struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};

    bool operator==(const Guid&) const = default;
    bool isZero() const { return *this == Guid{}; }

    // "c38d57d1-05a7-4c33-904f-7fbceee60e82" (lower case, no braces).
    std::string toString() const;
    // Accepts the form above, with or without braces, in either case.
    static std::optional<Guid> parse(std::string_view text);
};

} // namespace kyv::platform
