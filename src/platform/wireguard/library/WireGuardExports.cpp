// The library's published C procedures, with their published signatures.
#include "platform/wireguard/WireGuardLibrary.h"

using kyv::platform::WireGuardLibrary;

extern "C" {

// The extern "C" linkage keeps these names unmangled, so a program can look each procedure up by
// its plain name. Arguments and results pass through unchanged, and behaviour belongs in
// WireGuardLibrary. Changing a parameter here breaks callers that were built against the published
// signature.
void* WireGuardCreateAdapter(const char16_t* name, const char16_t* tunnelType, const WireGuardLibrary::Guid* requestedGuid)
{
    return WireGuardLibrary::createAdapter(name, tunnelType, requestedGuid);
}

void* WireGuardOpenAdapter(const char16_t* name)
{
    return WireGuardLibrary::openAdapter(name);
}

void WireGuardCloseAdapter(void* adapter)
{
    WireGuardLibrary::closeAdapter(adapter);
}

void WireGuardGetAdapterLUID(void* adapter, uint64_t* luid)
{
    WireGuardLibrary::getAdapterLuid(adapter, luid);
}

uint32_t WireGuardGetRunningDriverVersion()
{
    return WireGuardLibrary::getRunningDriverVersion();
}

int WireGuardDeleteDriver()
{
    return WireGuardLibrary::deleteDriver();
}

// The logger is a bare function pointer without a context argument, so a callback has to find its
// own state elsewhere.
void WireGuardSetLogger(WireGuardLibrary::Logger logger)
{
    WireGuardLibrary::setLogger(logger);
}

int WireGuardSetAdapterLogging(void* adapter, uint32_t state)
{
    return WireGuardLibrary::setAdapterLogging(adapter, state);
}

int WireGuardGetAdapterState(void* adapter, uint32_t* state)
{
    return WireGuardLibrary::getAdapterState(adapter, state);
}

int WireGuardSetAdapterState(void* adapter, uint32_t state)
{
    return WireGuardLibrary::setAdapterState(adapter, state);
}

// The size is passed by pointer here but by value in WireGuardSetConfiguration.
int WireGuardGetConfiguration(void* adapter, void* config, uint32_t* bytes)
{
    return WireGuardLibrary::getConfiguration(adapter, config, bytes);
}

int WireGuardSetConfiguration(void* adapter, const void* config, uint32_t bytes)
{
    return WireGuardLibrary::setConfiguration(adapter, config, bytes);
}

} // extern "C"
