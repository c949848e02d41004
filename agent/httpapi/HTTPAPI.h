#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"
#include "agent/typedefs/Roles.h"

namespace kyv::agent::httpapi {

using typedefs::Bytes;
// Query parameters: name to its values, sent in name order.
using QueryParams = std::map<std::string, std::vector<std::string>>;

// The agent's one HTTPS client of the back end. It never retries and never
// waits between attempts: every call is one request, and only a 200 reply
// succeeds. Read-only after construction, so any number of threads share it.
class HTTPAPI {
public:
    static constexpr const char* kAgentVersion = "0.6.19";

    HTTPAPI(std::string scheme, std::string apiServerHostName, std::string fleetServerHostName);

    const std::string& Scheme() const { return scheme; }
    void SetScheme(std::string value) { scheme = std::move(value); }
    const std::string& ApiServerName() const { return apiServerHostName; }
    void SetAPIServerName(std::string value) { apiServerHostName = std::move(value); }
    const std::string& FleetServerName() const { return fleetServerHostName; }
    void SetFleetServerName(std::string value) { fleetServerHostName = std::move(value); }

    // The body comes back also beside an HTTPRequestError.
    Result<Bytes> Get(const ContextPtr& ctx, const std::string& udid, const std::string& apiPath,
                      const QueryParams& params) const;
    Result<Bytes> Post(const ContextPtr& ctx, const std::string& udid, const std::string& apiPath, const Bytes& body,
                       const std::string& contentType) const;
    // Streams the file (a Windows path text) with PUT.
    Error UploadFile(const ContextPtr& ctx, const std::string& udid, const std::string& apiPath,
                     const std::string& fileName, int timeoutSeconds) const;
    // Streams the reply of a GET of the full URL into the target (a Windows
    // path text), created or truncated first; a partial file stays behind.
    Error DownloadFile(const ContextPtr& ctx, const std::string& udid, const std::string& url,
                       const std::string& fileName, int timeoutSeconds) const;

    // Computed afresh for each request from the machine's facts.
    static std::string UserAgent();

    static Result<std::int64_t> RetryAfterToSeconds(std::string_view value);
    static Result<std::int64_t> RetryAfterToSeconds(std::string_view value, std::chrono::system_clock::time_point now);

    // The request URL of an API path on the API or the fleet host.
    Result<std::string> createApiUrl(const std::string& apiPath) const;

private:
    struct Exchange;
    // True when the URL is https on one of the back end's own hosts, the only
    // place the bearer token may go.
    bool isBackendLink(const std::string& url) const;

    std::string scheme;
    std::string apiServerHostName;
    std::string fleetServerHostName;
};

// The back end's host pair as the agent's settings choose it.
struct BackendHosts {
    std::string api;
    std::string fleet;

    // The production pair, or the internal-test pair when "veltoInternal" is
    // "1"; each host may be replaced by its deployment value in the product key.
    static BackendHosts FromSettings();
};

// The form encoding of the parameters (names sorted, pairs joined by "&").
std::string encodeQuery(const QueryParams& params);

} // namespace kyv::agent::httpapi
