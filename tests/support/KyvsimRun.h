#pragma once

#include "support/SimRootGuard.h"
#include "support/ShellOutput.h"

#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Runs build/bin/kyvsim on the current root; its standard output, and its
// exit code in status.
inline std::string runKyvsim(const std::vector<std::string>& args, int* status = nullptr)
{
    std::string command = "'" + SimRootGuard::binary("kyvsim").string() + "'";
    for (const std::string& arg : args) {
        std::string quoted;
        for (char c : arg)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += " '" + quoted + "'";
    }
    return shellOutput(command, status);
}
