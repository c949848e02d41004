#pragma once

#include <cstdint>
#include <string>

// What the connection object asks of the server object that owns it.
class VpnOwner {
public:
    // True when a fresh OpenVPN profile was fetched (false when one came in
    // the last 30 seconds, or the fetch failed).
    virtual bool requestOvpnRefresh() = 0;
    // Starts following network changes once a tunnel through the agent is
    // up; true when they were followed already.
    virtual bool startWatchingNetworkEvents() = 0;
    // One POST to a route of the agent's local bridge; the reply body is
    // handed back (also in `reply`) whatever the outcome, `status` is the
    // bridge's HTTP status (417 when no reply came).
    virtual std::string getKyvAgentV2Response(const std::string& route, const std::string& body, std::string& reply,
                                              uint32_t& status) = 0;

    // Ends the service: the tunnel adapter it needs stays broken until a
    // restart makes it anew. Only asks; the service's own stop follows.
    virtual void shutDownService() = 0;

protected:
    ~VpnOwner() = default;
};
