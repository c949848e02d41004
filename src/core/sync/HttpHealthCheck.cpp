/*
 * Takes the host out of each check's URL by cutting at "://" and then at the first '/', ':', '?'
 * or '#'.
 */
#include "core/sync/HttpHealthCheck.h"

std::vector<std::string> httpHealthCheckHosts(const std::vector<HttpHealthCheck>& checks)
{
    std::vector<std::string> hosts;
    for (const HttpHealthCheck& check : checks) {
        const size_t scheme = check.url.find("://");
        const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
        const size_t end = check.url.find_first_of("/:?#", start);
        std::string host = check.url.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A URL with no host is skipped, so the result can be shorter than the input.
        if (!host.empty())
            hosts.push_back(std::move(host));
    }
    return hosts;
}
