#pragma once

#include <string>

// printf-style formatting of one or two text arguments. A format the
// formatter rejects, or a result of 2^31-1 bytes or more, raises
// std::runtime_error("Error during formatting.").
std::string string_format(const std::string& format, const std::string& first);
std::string string_format(const std::string& format, const std::string& first, const std::string& second);

// The template with its first "%s" replaced by host (no other conversion is
// read); a template without one comes back as it is.
std::string withHost(const std::string& urlTemplate, const std::string& host);
