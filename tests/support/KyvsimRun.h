#pragma once

#include "support/SimRootGuard.h"
#include "support/ShellOutput.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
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

// Stops what ./run's main job starts on the current root, as LocalSystem:
// the four services, the back end and the gateway with its namespaces.
inline void stopWhatTheRunStarted()
{
    setenv("KYV_SIM_ACCOUNT", "LocalSystem", 1);
    for (const char* service : {"KYV Updater", "KYV Watchdog", "KYV Connect", "KYVAgentV2"})
        runKyvsim({"svc", "stop", service});
    unsetenv("KYV_SIM_ACCOUNT");
    runKyvsim({"backend", "stop"});
    runKyvsim({"gateway", "stop"});
}
