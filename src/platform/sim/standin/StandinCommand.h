#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One system command of the stand-in program. Each command registers its
// handler from its own source file with a static StandinCommand; a command
// without a handler succeeds quietly.
struct StandinInvocation {
    std::string program;                // "taskkill": lower case, without ".exe"
    std::string commandLine;            // exactly as the caller built it
    std::vector<std::string> args;      // the arguments after the program name
};

struct StandinResult {
    uint32_t exitCode = 0;
    std::string stdoutText;
    std::string stderrText;
};

class StandinCommand {
public:
    using Handler = std::function<StandinResult(const StandinInvocation&)>;

    StandinCommand(const std::string& program, Handler handler);

    // The handler of a program, or null.
    static const Handler* find(const std::string& program);
};
