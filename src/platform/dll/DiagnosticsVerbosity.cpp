#include "platform/dll/DiagnosticsVerbosity.h"

#include <atomic>

namespace kyv::platform {
namespace {
std::atomic<bool> g_verbose{false};
}

void DiagnosticsVerbosity::set(bool verbose)
{
    g_verbose.store(verbose);
}

bool DiagnosticsVerbosity::verbose()
{
    return g_verbose.load();
}

} // namespace kyv::platform

// The libraries carry their own copy of the platform layer, so they ask the
// program for its setting (the programs export this, as SetLastError).
extern "C" int KyvDiagnosticsVerbose()
{
    return kyv::platform::DiagnosticsVerbosity::verbose() ? 1 : 0;
}
