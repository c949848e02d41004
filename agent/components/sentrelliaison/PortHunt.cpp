/*
 * Picks the next port for the bridge listener and judges whether a listen result ends the hunt.
 * The caller alternates the two: nextHTTPSPort, a listen, then stopHTTPSPortHunt, passing the
 * returned port back in for the next step.
 */
#include "agent/components/sentrelliaison/PortHunt.h"

#include <cerrno>

#include "agent/components/sentrelliaison/BridgeServer.h"
#include "agent/logger/Logger.h"

namespace kyv::agent::sentrelliaison {

namespace {

constexpr int kWSAEACCES = 10013;
constexpr int kWSAEADDRINUSE = 10048;

// Gives 0 for an error that carries no SocketCallError, which matches none of the codes below, so
// such an error ends the hunt.
int socketErrno(const Error& err)
{
    const auto* call = err.find<SocketCallError>();
    return call ? call->Errno : 0;
}

} // namespace

std::shared_ptr<PortHunt> PortHunt::processWide()
{
    static const auto hunt = std::make_shared<PortHunt>();
    return hunt;
}

Result<int> PortHunt::nextHTTPSPort(int port, const PortGetter& getPort, const PortSetter& setPort)
{
    // One less than the stored port, because the next line adds one: stored 3000 becomes 2999 and
    // yields 3000. On later calls the caller's port stands.
    std::call_once(checkListenPortOnce, [&] { port = static_cast<int>(getPort() - 1); });
    // A stored 0 gives -1 and so 2000; 65535 also wraps to 2000.
    const int next = (port < kFirstPort || port >= 65535) ? kFirstPort : port + 1;
    if (Error err = setPort(next)) {
        logger::error("nextHTTPSPort: failed to set port in settings", {{"err", err}, {"port", next}});
        return {next, err};
    }
    return {next, {}};
}

bool PortHunt::stopHTTPSPortHunt(const Error& result)
{
    if (!result) {
        logger::warn("stopHTTPSPortHunt: ListenAndServeTLS returned without error, exiting");
        return true;
    }
    if (result.is(BridgeServer::ErrServerClosed())) {
        logger::warn("stopHTTPSPortHunt ListenAndServe HTTP ErrServerClosed, likely shutdown was called: ",
                     {{"err", result}});
        return true;
    }
    // Only a busy or a refused port lets the hunt go on; any other failure would likely meet the
    // next port too.
    if (isPortInUse(result)) {
        logger::info("stopHTTPSPortHunt: port in use");
        return false;
    }
    // A reserved or excluded port must not end the bridge, and with it the agent.
    if (isPortRefused(result)) {
        logger::info("stopHTTPSPortHunt: port not permitted", {{"err", result}});
        return false;
    }
    logger::error("stopHTTPSPortHunt ListenAndServe unhandled error:", {{"err", result}});
    return true;
}

bool PortHunt::isPortInUse(const Error& err)
{
    const int code = socketErrno(err);
    return code == EADDRINUSE || code == kWSAEADDRINUSE;
}

bool PortHunt::isPortRefused(const Error& err)
{
    const int code = socketErrno(err);
    return code == EACCES || code == EPERM || code == kWSAEACCES;
}

} // namespace kyv::agent::sentrelliaison
