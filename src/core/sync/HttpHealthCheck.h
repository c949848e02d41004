#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One HTTP health check of the home policy: the URL and the status it must answer.
struct HttpHealthCheck {
    std::string url;
    int32_t code = 0;

    bool operator==(const HttpHealthCheck& other) const { return url == other.url && code == other.code; }
};

// The host part of each check's URL (between "://" and the next '/', ':'
// or '?'), in order; checks without one are left out.
std::vector<std::string> httpHealthCheckHosts(const std::vector<HttpHealthCheck>& checks);
