/*
 * Turns protocol numbers into text, through switches generated from shared lists or, for status
 * words, a table indexed by the number. Commands and phases without a name get a fixed text; the
 * others get "Unknown" with the number.
 */
#include "common/NameTables.h"

#include "common/CommandSocketProtocol.h"

#include <array>

// Two list entries with the same number fail to compile as duplicate case labels.
#define KYV_NAME_CASE(number, name, text) \
    case number:                          \
        return text;

std::string commandToString(int32_t command)
{
    switch (command) {
        KYV_SOCKET_COMMANDS(KYV_NAME_CASE)
    }
    return "Unknown command";
}

std::string phaseToString(int32_t phase)
{
    switch (phase) {
        KYV_PHASES(KYV_NAME_CASE)
    }
    return "unknown phase";
}

std::string statusWordToString(int32_t statusWord)
{
    // The position is the status word, so the order must not change: 0 is "Connecting", 9
    // "Disconnected".
    static constexpr std::array<const char*, 10> names = {
        "Connecting", "Waiting", "Authorizing", "Getting config", "Assigning",
        "Adding routes", "Connected", "Reconnecting", "Exiting", "Disconnected",
    };
    // 11 has a name outside the table; 10 has none and becomes "Unknown 10".
    if (statusWord == 11)
        return "Unknown";
    if (statusWord < 0 || statusWord >= static_cast<int32_t>(names.size()))
        return "Unknown " + std::to_string(statusWord);
    return names[static_cast<size_t>(statusWord)];
}

std::string vpnStateToString(int32_t state)
{
    switch (state) {
        KYV_VPN_STATES(KYV_NAME_CASE)
    }
    return "Unknown " + std::to_string(state);
}
