#pragma once

#include <QStringList>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The installed console run to its end while the caller's Qt events keep
// running (a scripted core in the test answers on them).
struct ConsoleRun {
    uint32_t code = 0;
    std::string out;
    std::string err;
    bool ended = false;

    // environment: variables added to the console's Windows environment.
    static ConsoleRun run(const QStringList& arguments, int limitMs = 60000,
                          const std::vector<std::pair<std::string, std::string>>& environment = {});
};

// The product's own programs, the core service registered and the
// watchdog kept out of the way, on the current root.
void installProduct();
// Starts the core service; its command port, 0 when it was not published.
int startCore();
// Stops every running service as LocalSystem.
void stopServices();
std::string readHostFile(const std::string& windowsPath);
