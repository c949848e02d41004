#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A decimal number as strtoll reads it from a setting, a version part or a
// port: optional leading white space and a sign, then at least one digit;
// what follows the digits is ignored ("30s" reads as 30). Text without such
// a number, or a number past the 64-bit range, reads as none.
std::optional<int64_t> readDecimal(const std::string& text);
