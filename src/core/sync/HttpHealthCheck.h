#pragma once

#include <cstdint>
#include <string>

// One HTTP health check of the home policy: the URL and the status it must answer.
struct HttpHealthCheck {
    std::string url;
    int32_t code = 0;

    bool operator==(const HttpHealthCheck& other) const { return url == other.url && code == other.code; }
};

