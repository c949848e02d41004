#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::settings {

// The agent's configuration: string values of the product registry key,
// read or written at the moment of each call (nothing is cached, so a value
// changed by the installer, an administrator or the core service counts at
// the next read).
class Settings {
public:
    static Result<std::string> UDID();
    // The value when it is an integer above 2000, otherwise 2000.
    static std::int64_t SharedPort();
    static Error SetSharedPort(std::int64_t port);
    // The value is never logged.
    static Error SetSharedSecret(const std::string& secret);

    // True exactly when the value is the single character "1".
    static bool VeltoInternal();
    static bool DecryptLogs();
    static bool MultiInterface();
    static bool OverwriteRoute();
    static bool ShouldCauseAgentPanic();
    // False exactly when the value is "0".
    static bool ActiveProbing();

    // Empty on failure.
    static std::string LastClosestServer();
    // Unix seconds; 0 when missing or not a decimal integer.
    static std::int64_t LastPanicUpload();
    static Error SetLastPanicUpload(std::int64_t seconds);

    // The hosts the diagnostics and the connectivity probes ask for. Each
    // falls back to its built-in value when missing or empty; lists are
    // comma-separated, blanks around a name ignored.
    static std::string RunbookLookupHost();
    static std::string RunbookProductLookupHost();
    static std::vector<std::string> NetworkProbeDomains();
    static std::vector<std::string> NetworkProbeInternalDomains();
    static std::string NetworkConnectTestUrl();

private:
    // The two readers of the product key; identical, each getter uses one.
    static Result<std::string> getSentrelSetting(const std::string& name);
    static Result<std::string> getQuellixSetting(const std::string& name);
    static std::int64_t lastPanicUpload();
    static Error setLastPanicUpload(std::int64_t seconds);
};

} // namespace kyv::agent::settings
