#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kyv::platform {

// The system's ANSI code page (Windows-1252 on the simulated host), as the
// code-page conversions of Windows use it for adapter names and descriptions.
class AnsiCodePage {
public:
    // A character the code page lacks becomes a blank; the result is cut
    // at maxBytes.
    static std::string fromWide(std::u16string_view text, size_t maxBytes = std::string::npos);
    static std::u16string toWide(std::string_view text);
    // UTF-8 (the host state's texts) into the code page.
    static std::string fromUtf8(std::string_view text, size_t maxBytes = std::string::npos);
};

} // namespace kyv::platform
