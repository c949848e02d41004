#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sentrelliaison {

// One request as a bridge route sees it. The body is read only when the
// route asks for it, so a refused request never makes the server take in
// a body.
class BridgeRequest {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    using BodyReader = std::function<Result<std::string>()>;

    BridgeRequest(std::string method, std::string target, Headers headers, ContextPtr ctx, BodyReader body);

    const std::string& method() const { return method_; }
    // Path and query as sent.
    const std::string& requestURI() const { return target_; }
    // Decoded path without the query.
    const std::string& path() const { return path_; }
    // Ends when the client goes away or the server is stopped for good.
    const ContextPtr& context() const { return ctx_; }

    // The first value of the header (name compared without case), blanks
    // around it removed.
    std::optional<std::string> header(std::string_view name) const;
    // The first value of the query parameter, decoded; empty when absent.
    std::string queryValue(std::string_view key) const;

    // The whole body; read once, later calls give the same result.
    Result<std::string> readBody();
    bool bodyFailed() const { return body_ && body_->err; }

    // Decodes %XX escapes (and '+' as a blank when plusAsSpace).
    static std::string unescape(std::string_view text, bool plusAsSpace);

private:
    std::string method_;
    std::string target_;
    std::string path_;
    std::string query_;
    Headers headers_;
    ContextPtr ctx_;
    BodyReader reader_;
    std::optional<Result<std::string>> body_;
};

} // namespace kyv::agent::sentrelliaison
