#pragma once

// Interim: the network platform library's routing and prompt switches, until
// that library lands. Nothing here changes the machine; each call says so.
class VTNetworking {
public:
    // True would mean a route was removed; here nothing ever is.
    static bool removeBadTestNetRoutes();
    static void setNewNetworkPrompt(bool promptOn);
};
