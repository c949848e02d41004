#pragma once

#include <string>
#include <string_view>

// The product's Base64 codec. The encoder writes the product's URL-safe form
// ("-", "_" and "," in place of "+", "/" and "=", padding kept), which the
// back end compares byte for byte; the decoder reads both forms and PEM
// bodies with line breaks. Texts and byte strings are both std::string.

// URL-safe Base64 of the bytes.
std::string encodeBase64(std::string_view bytes);

// Decodes standard or URL-safe Base64. Decoding stops silently at the first
// padding or foreign character; a single leftover character gives nothing.
std::string decodeBase64(std::string_view text);

std::string toUrlSafeBase64(std::string_view text);
std::string fromUrlSafeBase64(std::string_view text);

// Every occurrence of pattern replaced, searching on after each replacement.
std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement);

// The text without line feeds and carriage returns.
std::string removeLineBreaks(std::string_view text);
