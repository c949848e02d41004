#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sentrelliaison {

// The walk over loopback ports for the bridge: from the stored port (or
// 2000) one up per try, 65535 followed by 2000. Only the first try of a hunt
// object reads the stored port; the agent uses one object per process.
class PortHunt {
public:
    static constexpr int kFirstPort = 2000;
    static constexpr int kTries = 65536;

    using PortGetter = std::function<std::int64_t()>;
    using PortSetter = std::function<Error(std::int64_t)>;

    static std::shared_ptr<PortHunt> processWide();

    // The port after `port`, stored with setPort before it is tried so that
    // "sharedPort" always names the port being bound. On a storing failure
    // the port is returned with the error and must not be bound.
    Result<int> nextHTTPSPort(int port, const PortGetter& getPort, const PortSetter& setPort);

    // True when the hunt must end with this listen result.
    static bool stopHTTPSPortHunt(const Error& result);
    // The address is already in use (EADDRINUSE, or the Windows code 10048).
    static bool isPortInUse(const Error& err);
    // The port may not be bound (EACCES/EPERM, or the Windows code 10013).
    static bool isPortRefused(const Error& err);

private:
    std::once_flag checkListenPortOnce;
};

} // namespace kyv::agent::sentrelliaison
