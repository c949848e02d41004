#pragma once

#include <cstdint>
#include <string>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

// The process helpers and the elevation test of the bindings.
namespace kyv::agent::windowsapi {

// The text of an elevated wrapper called in a process that is not elevated.
inline constexpr const char* kNotElevated = "could not proceed without admin privileges";

// Whether this process's own token is elevated; a failed query counts as not.
bool IsAdmin();

// The id of the first process in a snapshot whose image name is exactly
// imageName (case-sensitive, no path); -1 and an error when there is none.
Result<std::int64_t> GetProcessPid(const std::string& imageName);

// The account name, without its domain, that owns that process's token.
Result<std::string> GetProcessUser(const std::string& imageName);

} // namespace kyv::agent::windowsapi
