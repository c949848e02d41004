#pragma once

#include <optional>
#include <string>
#include <string_view>

// A "route.exe VERB destination MASK mask gateway [METRIC n] [IF n]" command
// taken apart: each address valid as IPv4, each option a number. OpenVPN's
// log echoes what the gateway pushed, so a command is only ever run as
// rebuilt from these fields, with the fixed route.exe path.
struct RouteCommand {
    static constexpr const char* kRouteExe = "c:\\Windows\\system32\\route.exe";

    bool add = false;
    std::string destination;
    std::string mask;
    std::string gateway;
    std::string options; // " METRIC n", " IF n" in the given order

    // Empty unless the text is such a command of kRouteExe (the path's case
    // ignored), words separated by blanks, tabs or line ends.
    static std::optional<RouteCommand> parse(std::string_view text);

    // The command line, with kRouteExe.
    std::string text() const;
    // The command that undoes this one.
    RouteCommand inverted() const;
};
