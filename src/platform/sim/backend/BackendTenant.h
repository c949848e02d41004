#pragma once

#include "platform/sim/backend/LocalBackend.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kyv::platform {

// The tenant a local back end plays: the host names it answers for and the
// documents of its routes. A tenant file is a JSON object:
//   {"hosts": ["api.example.invalid", ...],
//    "routes": [{"method": "GET", "path": "/v2/agent/home", "status": 200,
//                "headers": {"Name": "value"}, "body": {...} or "text"}, ...]}
// "hosts" defaults to the build's back-end host names; "status" to 200. A
// route with "file" instead of "body" sends that file's bytes as they are at
// each request (a relative path is taken from the tenant file's folder).
// Bodies and header values may hold ${name} placeholders, filled at each
// request from the simulated world (in a JSON body as JSON string text).
class BackendTenant {
public:
    struct Route {
        std::string method;
        std::string path;
        int status = 200;
        LocalBackend::Headers headers;
        std::string body;
        // The body was a JSON value: placeholder values are escaped for it.
        bool json = false;
        std::optional<std::filesystem::path> file;
    };

    // A placeholder's value; none (and why in `missing`) when the simulated
    // world lacks it, and the route then answers 503 saying so.
    using Values = std::function<std::optional<std::string>(const std::string& name, std::string& missing)>;

    // The tenant of a fresh back end: every route the core and the agent call.
    static BackendTenant builtIn();
    // Throws std::runtime_error naming the file and what is wrong with it.
    static BackendTenant fromFile(const std::filesystem::path& path);

    // The routes of `other` over these: one with the same method and path
    // replaces this tenant's, the others are added.
    void addRoutes(const BackendTenant& other);

    const std::vector<std::string>& hosts() const { return m_hosts; }
    const std::vector<Route>& routes() const { return m_routes; }

    // The reply a request of the route gets now.
    static LocalBackend::Reply reply(const Route& route, const Values& values);
    // Routes every route of the tenant on the back end.
    void serveOn(LocalBackend& backend, Values values) const;

private:
    static BackendTenant parse(const std::string& text, const std::filesystem::path& base, const std::string& source);

    std::vector<std::string> m_hosts;
    std::vector<Route> m_routes;
};

} // namespace kyv::platform
