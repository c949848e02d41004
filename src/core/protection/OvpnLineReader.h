#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One line of an OpenVPN configuration file read the way openvpn itself
// reads it: blanks separate the parameters, double and single quotes group
// them, a backslash outside single quotes escapes a backslash, a double
// quote or a blank, a "#" or ";" where a parameter would begin starts a
// comment, and a leading "--" on the first parameter is no part of the
// option's name. Deciding on what openvpn will see has to use the same
// reading, or a quoted or dashed name slips past.
class OvpnLineReader {
public:
    // The parameters of a line of at most kLongestLine bytes; empty for a
    // blank or comment line. No value when openvpn refuses the line (an open
    // quote, a stray backslash, a zero byte), so that nothing can be said
    // about what it means.
    static std::optional<std::vector<std::string>> words(std::string_view line);

    // The option a line's first parameter names: without its leading "--".
    static std::string_view optionName(std::string_view first);

    // "<tag>" alone on a line opens an inline block ending at the line that
    // starts, after blanks, with "</tag>"; the tag, or no value.
    static std::optional<std::string> blockTag(const std::vector<std::string>& words);
    static bool closesBlock(std::string_view line, const std::string& tag);

    // openvpn reads a configuration file in pieces of at most 255 bytes,
    // and reads what follows such a piece as a line of its own, also inside
    // an inline block. A line longer than this (with the carriage return
    // and line feed it gets on disk) could therefore be read as more than
    // one.
    static constexpr size_t kLongestLine = 250;
};
