#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

// What a shell command writes to its standard output, for checks against the
// system's own tools; its exit code goes to status (-1 when it could not run
// or did not exit).
inline std::string shellOutput(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        if (status)
            *status = -1;
        return out;
    }
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    const int code = ::pclose(pipe);
    if (status)
        *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    return out;
}
