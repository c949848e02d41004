#pragma once

#include "platform/sim/backend/BackendTenant.h"
#include "platform/sim/backend/LocalBackend.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kyv::platform {

// A local back end tied to a simulated root: it plays its tenant on a
// loopback address of the root's own, its CA is in the machine's ROOT store
// and the tenant's host names point at it in the hosts file. A bridge CA in
// the root certifies the enrolled device (its UDID read from the registry)
// for the connection-certificates document, and the gateway's values come
// from host/gateway.json at each request. What it made goes when it ends.
class SimBackend {
public:
    struct Options {
        BackendTenant tenant = BackendTenant::builtIn();
        // Empty: the root's own loopback address (SimRoot::loopbackAddress()).
        std::string address;
        uint16_t port = 443;
    };

    // Where its record (pid, address, port), folder and request log live.
    static std::filesystem::path recordFile();
    static std::filesystem::path folder();
    static std::filesystem::path requestLog();
    // What `kyvsim gateway start` writes: the gateway's endpoint and keys,
    // and the machine's namespace (MachineNamespace::file()).
    static std::filesystem::path gatewayFile();

    static bool isLoopback(const std::string& address);

    // Listens once it returns, inside the machine's network namespace when
    // gateway.json names one; throws, leaving nothing behind, on failure.
    explicit SimBackend(Options options);
    // Removes what it made (cleanUp()).
    ~SimBackend();
    SimBackend(const SimBackend&) = delete;
    SimBackend& operator=(const SimBackend&) = delete;

    const std::string& address() const { return m_address; }
    // Lays the routes of `routes` over those it serves (its host names stay).
    void addRoutes(const BackendTenant& routes);
    // Holds the requests for method and path unanswered until the release
    // (LocalBackend::hold).
    void hold(const std::string& method, const std::string& path) { m_backend->hold(method, path); }
    void release(const std::string& method, const std::string& path) { m_backend->release(method, path); }
    uint16_t port() const { return m_backend->port(); }

    // Removes the hosts entries, the CA from the ROOT store, the folder and
    // the record of a back end of this root, whether or not it still runs.
    static void cleanUp();

    // The value of a tenant placeholder (BackendTenant::Values).
    std::optional<std::string> value(const std::string& name, std::string& missing);

private:
    // Writes the record naming this process; the back end is found by it.
    void writeRecord() const;
    void certifyBridge(const std::string& udid);
    // The OpenVPN document's values while the gateway runs no openvpn
    // server (a real back end serves the document whatever its servers
    // do): the user, a password of this back end's own and a CA that signs
    // no server. The document still names the gateway's address, where
    // nothing answers on the OpenVPN port, so a connect with it fails as
    // one to a server that is down does.
    std::optional<std::string> serverlessOpenVpn(const std::string& name, std::string& missing);

    Options m_options;
    std::string m_address;
    std::string m_enrolledUdid;
    std::string m_rootThumbprint;
    std::unique_ptr<LocalBackend> m_backend;

    std::mutex m_mutex;
    LocalBackend::Authority m_bridgeAuthority;
    std::string m_bridgeUdid;
    std::map<std::string, std::string> m_bridge; // "bridgeCert", "bridgeKey" of m_bridgeUdid
    std::string m_serverlessCa;
    std::string m_serverlessPassword;
    std::mutex m_logMutex;
};

} // namespace kyv::platform
