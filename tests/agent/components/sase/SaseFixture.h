#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "agent/components/sase/WireGuardNT.h"
#include "platform/host/WinPath.h"
#include "platform/sim/wireguard/WireGuardFaults.h"
#include "support/AgentLogCapture.h"
#include "support/SimRootGuard.h"

// A fresh root with the built wireguard.dll in the product folder, the
// agent's log collected, and the binding's waits recorded instead of slept.
class SaseFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto target = kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\wireguard.dll");
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(SimRootGuard::binary("wireguard.dll"), target,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // A sleeper that records each wait.
    auto recorder()
    {
        return [this](std::chrono::milliseconds wait) {
            std::lock_guard lock(m_mutex);
            waits.push_back(wait.count());
        };
    }

    SimRootGuard root;
    AgentLogCapture log;
    std::vector<long> waits;

private:
    std::mutex m_mutex;
};
