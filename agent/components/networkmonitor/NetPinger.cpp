/*
 * Forwards echo requests to the ping tool and copies its reply count, time sum and error into the
 * monitor's own type.
 */
#include "agent/components/networkmonitor/NetPinger.h"

namespace kyv::agent::networkmonitor {

NetPinger::NetPinger(std::unique_ptr<nettools::Ping> ping) : ping_(std::move(ping)) { }

Pinger::Echo NetPinger::EchoReq(const ContextPtr& ctx, int count, bool stopOnSuccess)
{
    auto echo = ping_->EchoReq(ctx, count, stopOnSuccess);
    return {echo.replies, echo.sum, echo.err};
}

} // namespace kyv::agent::networkmonitor
