#include "common/NameTables.h"

#include <array>

std::string commandToString(int32_t command)
{
    static constexpr std::array<const char*, 21> names = {
        "status", "start", "stop", "set udid", "log level", "pause beats", "enable local logging",
        "set use local dns", "register", "retry now", "reconnect", "update ready", "quit", "zip logs",
        "check identity", "sign out", "pause LAN ZeroTrust", "OpenGL is missing", "Registration result request",
        "unlock", "uninstall elastic",
    };
    if (command < 0 || command >= static_cast<int32_t>(names.size()))
        return "Unknown command";
    return names[static_cast<size_t>(command)];
}

std::string phaseToString(int32_t phase)
{
    static constexpr std::array<const char*, 4> names = {
        "Startup Phase", "Connecting Phase", "Connected Phase", "Paused Phase",
    };
    if (phase < 0 || phase >= static_cast<int32_t>(names.size()))
        return "unknown phase";
    return names[static_cast<size_t>(phase)];
}

std::string statusWordToString(int32_t statusWord)
{
    static constexpr std::array<const char*, 10> names = {
        "Connecting", "Waiting", "Authorizing", "Getting config", "Assigning",
        "Adding routes", "Connected", "Reconnecting", "Exiting", "Disconnected",
    };
    if (statusWord == 11)
        return "Unknown";
    if (statusWord < 0 || statusWord >= static_cast<int32_t>(names.size()))
        return "Unknown " + std::to_string(statusWord);
    return names[static_cast<size_t>(statusWord)];
}

std::string vpnStateToString(int32_t state)
{
    static constexpr std::array<const char*, 9> names = {
        "Disconnected", "Connecting", "Connected", "Pausing", "Abnormally Disconnected",
        "Connection Failed", "Exiting service", "User Paused", "Ended",
    };
    if (state < 0 || state >= static_cast<int32_t>(names.size()))
        return "Unknown " + std::to_string(state);
    return names[static_cast<size_t>(state)];
}
