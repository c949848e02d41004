#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::sase {

enum SaseState : std::uint64_t {
    ssDisconnected = 0,
    ssDisconnecting = 1,
    ssConnected = 2,
    ssConnecting = 3,
};

// The tunnel's state word, written by the component and by the bring-up
// engine's second part on its own task.
class AtomicSaseState {
public:
    std::uint64_t Load() const { return m_value.load(); }
    void Store(std::uint64_t state);
    // Waits while the word holds `state`: until it changes, ctx ends or limit
    // has passed; the word then.
    std::uint64_t waitWhile(std::uint64_t state, const ContextPtr& ctx, std::chrono::milliseconds limit);

private:
    std::atomic<std::uint64_t> m_value{ssDisconnected};
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// The bring-up steps finished so far.
using ConnectSteps = std::uint64_t;
inline constexpr ConnectSteps csDisconnected = 0;
inline constexpr ConnectSteps csConstructAdapter = 2;
inline constexpr ConnectSteps csConfigureAllowedIPRoutes = 4;
inline constexpr ConnectSteps csConfigureExceptionRoutes = 8;
inline constexpr ConnectSteps csConfigureDNS = 16;
inline constexpr ConnectSteps csConfigureWFP = 32;
inline constexpr ConnectSteps csConfigureSMB = 64;
inline constexpr ConnectSteps csMaxConfigured = 4294967295u;

// The texts of the set steps, in undo order, joined by ", ".
std::string connectStepsText(ConnectSteps cs);

// What a request whose context has ended answers: ended, the reply "FAIL"
// and "OPERATION: context cancelled: CAUSE"; nothing while it runs.
struct ContextOutcome {
    bool ended = false;
    std::string reply;
    Error err;
};
ContextOutcome HandleContextError(const ContextPtr& ctx, const std::string& operation);

} // namespace kyv::agent::sase
