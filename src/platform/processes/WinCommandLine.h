#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// Windows command lines: one text that the program splits itself.
class WinCommandLine {
public:
    // The arguments as CommandLineToArgvW gives them: the program name ends
    // at its closing quote or the first blank; later arguments follow the
    // backslash-and-quote rules of the C run-time.
    static std::vector<std::string> split(std::string_view commandLine);

    // The reverse: one argument quoted so that split gives it back.
    static std::string quote(std::string_view argument);

    struct Program {
        std::string windowsPath;        // the image as Windows names it
        std::filesystem::path hostPath; // what runs here
    };

    // Finds the program of a command line as process creation does: a name
    // with a folder through the path map, a bare name in System32 (".exe"
    // added when the name has no extension) and then among the host's own
    // programs; a host path ("/...") that the map does not find runs as itself. An unquoted program path with blanks is tried at each blank
    // in turn. Empty when nothing runnable is found.
    static std::optional<Program> resolve(std::string_view commandLine);
};

} // namespace kyv::platform
