#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// The system libraries of the simulated host (iphlpapi.dll, fwpuclnt.dll,
// Kernel32.dll, ntdll.dll, setupapi.dll) as LoadLibraryExW and
// GetProcAddress give them: a procedure's address is a function with the
// Windows signature, over the facility that stands in for it. Failures set
// the thread's last-error value: 126 for a library the host lacks, 127 for a
// procedure it lacks.
//
// Only the system folder is simulated: a bare name needs
// LOAD_LIBRARY_SEARCH_SYSTEM32 and anything else under no drive fails
// loudly. A full path elsewhere (the product's own wireguard.dll) loads the
// real shared object at that path's host file, with every import bound at
// once; its procedures are the object's exported C functions, and it sets
// the last error through this process's SetLastError. A library or procedure can be taken away for
// every process of the root (setMissing; "version_query"/"machine_query"
// of SystemInfo take RtlGetVersion and GetMachineTypeAttributes away), and
// a procedure can be made to fail with a code until cleared (setFault):
// status-returning procedures return it, the others set it as last error.
class SystemLibraries {
public:
    using Module = const void*;

    struct Export {
        const char* name;
        void* address;
    };

    static constexpr uint32_t LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
    static constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
    static constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;

    // Null (and the last error set) when the library cannot be loaded.
    static Module LoadLibraryExW(const char16_t* name, void* reserved, uint32_t flags);
    static void* GetProcAddress(Module module, const char* procedure);

    // The code a faulted procedure fails with, if one is set.
    static std::optional<uint32_t> fault(std::string_view procedure);

    // For the export tables: a status-returning procedure answers a
    // simulated fault with its code instead of calling the facility.
    template <typename Call>
    static uint32_t unlessFaulted(const char* procedure, Call call)
    {
        if (auto code = fault(procedure))
            return *code;
        return call();
    }
    template <typename Fn>
    static Export exportOf(const char* name, Fn* fn)
    {
        return {name, reinterpret_cast<void*>(fn)};
    }

private:
    static Module loadProductLibrary(const std::string& path, const std::string& file);

public:
    // Simulator controls (reached through platform/sim/dll).
    // procedure empty: the whole library.
    static void setMissing(std::string_view library, std::string_view procedure);
    static void setFault(std::string_view procedure, uint32_t code);
    // Restores every library and procedure and clears every fault.
    static void clear();
    // "missing LIBRARY [PROCEDURE]" and "fault PROCEDURE CODE" lines.
    static std::vector<std::string> describe();
};

} // namespace kyv::platform
