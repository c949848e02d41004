#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace kyv::platform {

// A Linux program run by the simulator itself (ip, wg, wireguard-go), found
// on PATH, in the calling thread's namespaces.
class LinuxCommand {
public:
    struct Result {
        int status = -1; // the exit code; -1 when it could not run or was killed
        std::string output; // standard output and error, as they came
    };

    // Runs it to its end, input on its standard input.
    static Result run(const std::vector<std::string>& argv, const std::string& input = {});

    // Runs a program that leaves a daemon behind, until the program itself
    // ends: in a session of its own, output appended to logFile (which the
    // daemon keeps writing), its exit code.
    static int runDaemon(const std::vector<std::string>& argv, const std::string& logFile);

    // Whether PATH holds an executable of that name.
    static bool found(const std::string& program);

    // "NAME is not installed" for the first of the programs PATH lacks, or
    // empty when it holds them all: the reason a gateway set-up skips.
    static std::string firstMissing(std::initializer_list<const char*> programs);
};

} // namespace kyv::platform
