#pragma once

#include <string_view>
#include <system_error>

#include "agent/typedefs/Error.h"

namespace kyv::agent {

// The error of a failed file-system call: "op path: reason".
Error systemError(std::string_view op, std::string_view path, int errnum);
Error systemError(std::string_view op, std::string_view path, const std::error_code& ec);

} // namespace kyv::agent
