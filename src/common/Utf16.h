#pragma once

#include <string>
#include <string_view>

// UTF-8 <-> UTF-16 with surrogate pairs for code points above U+FFFF, for
// the Windows interfaces that take wide text. Malformed input (a bad UTF-8
// sequence, an unpaired surrogate) raises std::range_error("bad conversion").
namespace Utf16 {

std::u16string fromUtf8(std::string_view text);
std::string toUtf8(std::u16string_view text);

} // namespace Utf16
