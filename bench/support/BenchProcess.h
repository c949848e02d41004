#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// A program started for a benchmark, with its output thrown away; stopped
// (SIGTERM, then SIGKILL) and reaped when the object goes.
class BenchProcess {
public:
    BenchProcess(const std::string& label, std::vector<std::string> argv,
                 const std::filesystem::path& workingFolder = {});
    ~BenchProcess();
    BenchProcess(const BenchProcess&) = delete;
    BenchProcess& operator=(const BenchProcess&) = delete;

    const std::string& label() const { return m_label; }
    pid_t pid() const { return m_pid; }
    bool running();
    // Sends SIGTERM and waits; the time from the signal to the exit, or a
    // negative time when it did not end within limit.
    std::chrono::duration<double, std::milli> stop(std::chrono::milliseconds limit = std::chrono::seconds(90));

private:
    std::string m_label;
    pid_t m_pid = -1;
};

// What /proc tells about one process at one moment, summed over its threads.
struct ProcessSample {
    bool valid = false;
    uint64_t switches = 0; // voluntary and involuntary context switches
    uint64_t cpuNs = 0; // time on a CPU (schedstat)
    int threads = 0;
    uint64_t residentKb = 0;
};
ProcessSample sampleProcess(pid_t pid);

// Bytes of the regular files in a folder whose names start with prefix.
uint64_t folderBytes(const std::filesystem::path& folder, const std::string& prefix);

// The folder of the built programs: KYV_BIN_DIR, else build/bin beside the benchmark.
std::filesystem::path programFolder();

// The text as one word of a `sh -c` command line.
std::string shellQuoted(const std::string& text);

// Looks at condition every 20 ms until it holds (true) or limit has passed
// (false).
template <typename Condition>
bool waitUntil(const Condition& condition, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
std::string findOnPath(const std::string& program);

// Runs a command to its end (output thrown away); its exit status.
int runQuietly(const std::vector<std::string>& argv);

// A TCP port of 127.0.0.1 nobody listens on right now.
int freeLoopbackPort();
// True once something accepts connections on address:port, false after limit.
bool waitForListener(const std::string& address, int port, std::chrono::milliseconds limit);

// A fresh simulated root with the programs of programFolder() installed.
void installProduct();
