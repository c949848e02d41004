#pragma once

#include "support/SimRootGuard.h"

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
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    int code = ::pclose(pipe);
    if (status)
        *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    return out;
}
