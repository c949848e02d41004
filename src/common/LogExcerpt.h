#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from outside the program (a reply, a message, a command's output) as
// a log line may carry it: up to kLogExcerptBytes, cut on a character
// boundary, followed by " ... (N bytes in all)" when it was longer, so that
// a huge value cannot flood the log yet its size stays known.
constexpr size_t kLogExcerptBytes = 4096;
std::string logExcerpt(std::string_view text);
