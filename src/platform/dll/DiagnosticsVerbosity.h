#pragma once

namespace kyv::platform {

// How much the product's libraries that the program loads say about their
// own work: verbose when the program's own log is at its debugging levels.
// The program's logger sets it whenever its level changes; a library reads
// it when it makes something that logs (wireguard.dll's devices), so a
// change applies from the next one. Not verbose until a logger says so.
class DiagnosticsVerbosity {
public:
    static void set(bool verbose);
    static bool verbose();
};

} // namespace kyv::platform
