#pragma once

#include "support/SimRootGuard.h"

#include "platform/processes/ProcessLauncher.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A simulated host with the core service installed in the product folder,
// and helpers to run it and read what it left behind.
class CoreRun {
public:
    static constexpr const char* kCore = "\"C:\\Program Files\\KYV Connect\\kyvcore.exe\"";
    static constexpr const char* kUdid = "2b7e1c4a-9d3f-4e60-8a15-c0d2f3e4a5b6";

    CoreRun();

    // Starts the installed core with the arguments after its program name.
    kyv::platform::Process start(const std::string& arguments = "");
    // Runs it to its end; the 32-bit exit code and its standard output.
    uint32_t run(const std::string& arguments, std::string* output = nullptr);

    // The port once the command socket published it; 0 after the limit.
    static int waitForPort(std::chrono::milliseconds limit = std::chrono::seconds(20));
    static uint32_t waitForExit(const kyv::platform::Process& process,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));
    static void interrupt(const kyv::platform::Process& process);
    // Whether the process is there and not yet a zombie.
    static bool running(int pid);

    static std::string coreLog();
    static std::string serviceLog();
    static std::string readFile(const std::string& windowsPath);

    // Registers the installed core as the service "KYV Connect".
    static void defineService();

private:
    SimRootGuard m_root;
};

// Every line of text that contains needle, in order.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle);
