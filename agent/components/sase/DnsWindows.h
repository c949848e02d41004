#pragma once

#include <string>
#include <vector>

#include "agent/kelbrin/windowsapi/Types.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

// The tunnel adapter's DNS servers and suffix, set through its interface
// GUID (they leave with the adapter).
namespace kyv::agent::sase {

Result<windowsapi::Guid> aliasToGUID(const std::string& alias);
// Replaces the adapter's name servers with the list, in its order.
Error addDNSServer(const std::vector<std::string>& servers, const std::string& alias);
Error addDNSSuffix(const std::string& suffix, const std::string& alias);

} // namespace kyv::agent::sase
