#pragma once

#include "platform/processes/ProcessLauncher.h"

#include <string>

// The core service (or its test build whose tunnels come up) installed in
// the product folder of the current root and running in the console.
class InstalledCore {
public:
    explicit InstalledCore(const std::string& build = "kyvcore");
    ~InstalledCore();

    bool started() const { return m_process.valid(); }

private:
    kyv::platform::Process m_process;
};
