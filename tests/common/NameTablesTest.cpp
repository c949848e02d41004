/*
 * Checks the functions that turn command, phase, status word and VPN state numbers into text. One
 * test runs sample numbers through all four, including numbers just past the ends of their ranges,
 * and the other walks the full command list. A number without a name must give a fallback text.
 */
#include "common/NameTables.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

struct NameCase {
    // Holding the function itself lets one row type serve all four tables. The std::string result
    // makes the comparison with name one of text, not of addresses.
    std::function<std::string(int32_t)> table;
    int32_t number;
    const char* name;
};

TEST(NameTablesTest, NumbersGiveTheirExactNames)
{
    // Status word 11 has the plain name "Unknown", while 10 and 12 fall back to "Unknown" plus
    // their number. The fallbacks for commands and phases carry no number.
    const std::vector<NameCase> cases = {
        {commandToString, 0, "status"},
        {commandToString, 3, "set udid"},
        {commandToString, 7, "set use local dns"},
        {commandToString, 16, "pause LAN ZeroTrust"},
        {commandToString, 17, "OpenGL is missing"},
        {commandToString, 18, "Registration result request"},
        {commandToString, 20, "uninstall elastic"},
        {commandToString, 21, "Unknown command"},
        {commandToString, -1, "Unknown command"},
        {phaseToString, 0, "Startup Phase"},
        {phaseToString, 3, "Paused Phase"},
        {phaseToString, 4, "unknown phase"},
        {phaseToString, -1, "unknown phase"},
        {statusWordToString, 0, "Connecting"},
        {statusWordToString, 3, "Getting config"},
        {statusWordToString, 5, "Adding routes"},
        {statusWordToString, 9, "Disconnected"},
        {statusWordToString, 10, "Unknown 10"},
        {statusWordToString, 11, "Unknown"},
        {statusWordToString, 12, "Unknown 12"},
        {statusWordToString, -3, "Unknown -3"},
        {vpnStateToString, 0, "Disconnected"},
        {vpnStateToString, 4, "Abnormally Disconnected"},
        {vpnStateToString, 5, "Connection Failed"},
        {vpnStateToString, 6, "Exiting service"},
        {vpnStateToString, 7, "User Paused"},
        {vpnStateToString, 8, "Ended"},
        {vpnStateToString, 9, "Unknown 9"},
        {vpnStateToString, -2, "Unknown -2"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(c.table(c.number), c.name) << c.number;
}

TEST(NameTablesTest, EveryCommandHasItsOwnName)
{
    // A name's position is its command number, so "set udid" at index 3 is command 3. A name
    // inserted in the middle would shift the ones after it.
    const std::vector<std::string> expected = {
        "status", "start", "stop", "set udid", "log level", "pause beats", "enable local logging",
        "set use local dns", "register", "retry now", "reconnect", "update ready", "quit", "zip logs",
        "check identity", "sign out", "pause LAN ZeroTrust", "OpenGL is missing", "Registration result request",
        "unlock", "uninstall elastic"};
    for (int32_t i = 0; i < static_cast<int32_t>(expected.size()); ++i)
        EXPECT_EQ(commandToString(i), expected[static_cast<size_t>(i)]);
}
