#pragma once

#include "platform/sim/backend/LocalBackend.h"

#include <string>

// A local HTTPS back end for tests on 127.0.0.1 (or the address given) at a
// free port (the simulator's LocalBackend). Its CA and server certificate
// are made by the real `openssl` tool when it starts; the server
// certificate names localhost (or the host name given) and its address.
// Routes answer from a script the test sets; every request received is
// recorded for assertions.
class TestBackend : public kyv::platform::LocalBackend {
public:
    // Starts with a CA of its own; or with a server certificate signed by `issuer`.
    TestBackend();
    explicit TestBackend(const Authority& issuer);
    // A server certificate for `hostName` (a DNS name) signed by `issuer`, on
    // `address` (the local host, for one that plays the agent's bridge).
    TestBackend(const Authority& issuer, const std::string& hostName, const std::string& address);

    // "localhost:<port>", to put into the "%s" of an API URL template.
    std::string host() const;
};
