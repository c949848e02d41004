#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One system command of the stand-in program. Each command registers its
// handler from its own source file with a static StandinCommand. A program
// without a handler, and a form its handler does not simulate, fails as
// unrecognised(): a stand-in never reports work it did not do.
struct StandinInvocation {
    std::string program;                // "taskkill": lower case, without ".exe"
    std::string commandLine;            // exactly as the caller built it
    std::vector<std::string> args;      // the arguments after the program name
};

struct StandinResult {
    uint32_t exitCode = 0;
    std::string stdoutText;
    std::string stderrText;
    bool streamed = false; // stdoutText was written already, as it came
};

class StandinCommand {
public:
    using Handler = std::function<StandinResult(const StandinInvocation&)>;

    StandinCommand(const std::string& program, Handler handler);

    // The handler of a program, or null.
    static const Handler* find(const std::string& program);

    // The command line's text after its first `count` words (the program
    // name counts), untouched: for programs that read their command line
    // whole, as cmd /c and powershell do. Words end at blanks outside
    // double quotes.
    static std::string rest(const std::string& commandLine, size_t count);

    // What a command form the stand-in does not simulate answers.
    static StandinResult unrecognised();
};
