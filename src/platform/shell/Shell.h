#pragma once

#include <string>

namespace kyv::platform {

// The shell's verbs on a file, folder or address, as ShellExecute runs them
// with the user's default handler.
class Shell {
public:
    // The "open" verb. The simulated shell starts no handler: it records the
    // target in the command journal under the program "shell" as
    // "open TARGET", which is the effect other programs can see. False for
    // an empty target (Windows answers ERROR_FILE_NOT_FOUND).
    static bool open(const std::string& target);
    // The default verb on a program with its parameters, in a normal
    // window. The simulated shell records the OpenSSH client ("ssh") and
    // the Remote Desktop client ("mstsc") in the command journal with the
    // parameters as given; any other program fails loudly, as it simulates
    // none.
    static bool execute(const std::string& program, const std::string& parameters);
};

} // namespace kyv::platform
