/*
 * Loads wireguard.dll once, on the first call of loaded(), and hands the tests its entry points as
 * typed function pointers.
 */
#pragma once

#include "support/SimRootGuard.h"

#include <dlfcn.h>

#include <cstdint>

// The product's wireguard.dll, as the core and the agent load it; loaded
// once for the test binary.
struct WireGuardDll {
    using Create = void* (*)(const char16_t*, const char16_t*, const void*);
    using Open = void* (*)(const char16_t*);
    using Close = void (*)(void*);
    using Logger = void (*)(uint32_t, uint64_t, const char16_t*);
    using SetLogger = void (*)(Logger);
    // Has to stay the first member, because members are initialised in declaration order and the
    // lookups below use it. If loading fails they all stay null, so tests check the pointers
    // before calling.
    void* module = dlopen(SimRootGuard::binary("wireguard.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    Create create = module ? reinterpret_cast<Create>(dlsym(module, "WireGuardCreateAdapter")) : nullptr;
    Open open = module ? reinterpret_cast<Open>(dlsym(module, "WireGuardOpenAdapter")) : nullptr;
    Close close = module ? reinterpret_cast<Close>(dlsym(module, "WireGuardCloseAdapter")) : nullptr;
    SetLogger setLogger = module ? reinterpret_cast<SetLogger>(dlsym(module, "WireGuardSetLogger")) : nullptr;

    static WireGuardDll& loaded()
    {
        static WireGuardDll dll;
        return dll;
    }
};
