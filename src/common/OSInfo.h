#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// What the core family tells the back end and its logs about the machine.
// Every call asks the system afresh; nothing is cached.

// The standard folders, Windows texts with backslashes.
std::string getDesktopPath();
std::string getTempPath();
// The current log file; raises what KYVLogger::getLogFilePath raises.
std::string getLogPath();

std::string getOSBuildNumber();
// "major.minor.build".
std::string getOSVersion();
// "Workstation" or "Server".
std::string getOSEdition();
// "10", "11", "Server 2016/2019/2022" with a service-pack suffix, or empty.
std::string getWindowsVersionName();
std::string getServicePackSuffix();
std::string getOSName();
// "x64" or "arm64".
std::string getCpuArchitecture();
std::string getUserAgentPrefix();
// The physical DNS host name; empty on failure.
std::string getComputerName();

// COM for one thread's work, in the single-threaded apartment.
class ComInitializer {
public:
    ComInitializer();
    ~ComInitializer();
    ComInitializer(const ComInitializer&) = delete;
    ComInitializer& operator=(const ComInitializer&) = delete;
    bool succeeded() const;
    int32_t result() const { return m_result; }

private:
    int32_t m_result;
};

// The description of a COM result's error information (empty: a result
// code alone carries none).
std::string comErrorDescription(int32_t result);

// A process that holds a file open.
struct LockingProcess {
    std::string AppName;
    std::string ShortName;
    std::string AppType;
    uint32_t ProcessId = 0;
    uint32_t SessionId = 0;
    std::string AppPath;

    std::string toString() const;
};

// Restart Manager application types by value; any other value is "Invalid".
const std::map<uint32_t, std::string>& appTypeNames();

// The processes that hold the file open; empty when none, on failure, and
// when more than 10 hold it.
std::vector<LockingProcess> findLockingProcesses(const std::u16string& path);
