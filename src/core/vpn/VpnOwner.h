#pragma once

// What the connection object asks of the server object that owns it.
class VpnOwner {
public:
    // True when a fresh OpenVPN profile was fetched (false when one came in
    // the last 30 seconds, or the fetch failed).
    virtual bool requestOvpnRefresh() = 0;
    // Starts following network changes once a tunnel through the agent is
    // up; true when they were followed already.
    virtual bool startWatchingNetworkEvents() = 0;

protected:
    ~VpnOwner() = default;
};
