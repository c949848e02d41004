#pragma once

#include <curl/curl.h>

#include <memory>

// The transfer handles of requests to the agent's local bridge, kept between
// requests with the connections they leave open. The heartbeat, the status
// and the statistics each went through a TLS handshake on both sides every
// few seconds; now the next request goes over the connection the last one
// left, and the library still checks on every request that the kept
// connection matches its URL, host, port and CA, and opens a new one when it
// does not or when the agent has closed it. A handle serves one transfer at
// a time, so no connection is ever shared between threads.
class BridgeHandlePool {
public:
    struct Giver {
        void operator()(CURL* handle) const;
    };
    // The handle goes back to the pool when its owner lets it go.
    using Lease = std::unique_ptr<CURL, Giver>;

    // An idle handle, its options cleared and the outbound guard in place,
    // or a new one; null when the library could not make one.
    static Lease take();
    // Closes every idle handle and its connections: for the library's
    // final clean-up, after which no request runs.
    static void closeAll();
};
