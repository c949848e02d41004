#pragma once

#include <string>
#include <string_view>

#include "agent/typedefs/Result.h"

namespace kyv::agent::file {

// The hexadecimal and base64 codecs the agent's stored values and secrets use.
class Encoding {
public:
    // Lower-case hexadecimal, two digits a byte.
    static std::string HexEncode(std::string_view bytes);
    // Either case; an odd length or a non-digit is an error.
    static Result<std::string> HexDecode(std::string_view text);
    // Standard base64 with padding, no line breaks.
    static std::string Base64Encode(std::string_view bytes);
    // Standard padded base64; anything else is "illegal base64 data".
    static Result<std::string> Base64Decode(std::string_view text);
};

} // namespace kyv::agent::file
