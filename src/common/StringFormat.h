#pragma once

#include <string>

// printf-style formatting of one or two text arguments. A format the
// formatter rejects, or a result of 2^31-1 bytes or more, raises
// std::runtime_error("Error during formatting.").
std::string string_format(const std::string& format, const std::string& first);
std::string string_format(const std::string& format, const std::string& first, const std::string& second);
