#pragma once

#include <string>

#include "agent/typedefs/Result.h"

namespace kyv::agent::file {

// New temporary files that no other account can plant, swap or read: made
// exclusively, under a name not chosen before, in a folder narrowed to the
// service (created when missing). Paths are full Windows path texts.
class PrivateTemp {
public:
    // An empty file named prefix, a random decimal number and suffix.
    static Result<std::string> Create(const std::string& folder, const std::string& prefix, const std::string& suffix);
};

} // namespace kyv::agent::file
