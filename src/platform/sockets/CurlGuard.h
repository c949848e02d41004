#pragma once

#include <curl/curl.h>

namespace kyv::platform {

// libcurl transfers under the outbound guard. A name is never looked up on
// the network: localhost and the names of the hosts file (HostsFile) reach
// their addresses, and a connection goes out only to an address the guard
// lets through; any other attempt is journaled and fails
// before a packet leaves (as a failed look-up or a refused connect).
class CurlGuard {
public:
    // A fresh easy handle with the guard in place; null when the library
    // could not make one or refused the guard's callbacks.
    static CURL* newHandle();
};

} // namespace kyv::platform
