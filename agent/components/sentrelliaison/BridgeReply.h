#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyv::agent::sentrelliaison {

// What a route writes back. The first status counts; writing a body without
// a status first means 200.
class BridgeReply {
public:
    void setHeader(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }
    void writeHeader(int status)
    {
        if (status_ == 0) status_ = status;
    }
    void write(std::string_view body)
    {
        writeHeader(200);
        body_ += body;
    }

    // 0 while nothing was written.
    int status() const { return status_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }

private:
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
};

} // namespace kyv::agent::sentrelliaison
