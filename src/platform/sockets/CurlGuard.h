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
    // Clears a used handle's options for its next transfer, as
    // curl_easy_reset does (its open connections and TLS sessions stay),
    // and puts the guard back in place; false when the handle refused it.
    static bool reset(CURL* handle);

private:
    static bool guard(CURL* handle);
};

} // namespace kyv::platform
