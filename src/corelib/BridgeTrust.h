#pragma once

#include <string>

class VTCurl;

// Keeps a client's trust in the agent's bridge current: the CA wrapped in
// "sharedSecret" is unwrapped again only when "UDID" or "sharedSecret"
// changed since the last look.
class BridgeTrust {
public:
    // True when the client holds the CA of the present settings.
    bool refresh(VTCurl& client);

private:
    std::string m_udid;
    std::string m_wrapped;
    bool m_trusted = false;
};
