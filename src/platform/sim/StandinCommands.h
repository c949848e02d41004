#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// The system commands of the simulated host (sc.exe, netsh.exe, taskkill.exe,
// ...): one stand-in program installed under several names in System32. Every
// run is journaled in the host state, and a test can script what a command
// answers by a pattern over its command line.
class StandinCommands {
public:
    // The names the stand-in program is installed under.
    static const std::vector<std::string>& names();

    struct Script {
        int64_t id = 0;
        std::string pattern;        // wildcard over the whole command line, case ignored
        std::string stdoutText;
        std::string stderrText;
        uint32_t exitCode = 0;
        bool hang = false;          // the command never ends by itself
    };
    // Adds a script; the newest script whose pattern matches wins.
    static int64_t addScript(const Script& script);
    static void clearScripts();
    static std::optional<Script> findScript(std::string_view commandLine);

    struct Run {
        int64_t id = 0;
        std::string program;        // "netsh" (lower case, no ".exe")
        std::string commandLine;    // exactly as the caller built it
        uint32_t exitCode = 0;
        std::string stdoutText;
        std::string stderrText;
    };
    static void record(const Run& run);
    // Oldest first; with a program name only that program's runs.
    static std::vector<Run> journal(std::string_view program = {});
    static void clearJournal();

    // The built stand-in program: $KYV_STANDIN_PROGRAM, else "kyvstandin" next
    // to the running program, else in the build's bin folder. Empty when none.
    static std::filesystem::path program();

    // Links every name into System32 of the current root (idempotent; a
    // regular file put there by hand is kept).
    static void install();
};

} // namespace kyv::platform
