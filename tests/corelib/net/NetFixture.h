#pragma once

#include "platform/net/NetState.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A fresh root whose network is seeded either in process (NetState) or by
// the kyvsim tool as a second process.
class NetTest : public testing::Test {
protected:
    // Runs "kyvsim ARGS..." and returns its exit code; out receives stdout.
    static int kyvsim(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        int status = -1;
        std::string text = runKyvsim(args, &status);
        if (out)
            *out = text;
        return status;
    }

    static uint32_t add(kyv::platform::NetInterface interface)
    {
        uint32_t index = 0;
        kyv::platform::HostState::of(kyv::platform::NetState::kTables).transaction([&](kyv::platform::HostState::Tx& tx) { index = kyv::platform::NetState::insertInterface(tx, interface); });
        return index;
    }

    static kyv::platform::NetInterface adapter(const std::string& name, const std::string& description, uint32_t type,
                                               std::vector<kyv::platform::NetAddress> unicast = {})
    {
        kyv::platform::NetInterface interface;
        interface.alias = name;
        interface.description = description;
        interface.type = type;
        interface.unicast = std::move(unicast);
        return interface;
    }

    SimRootGuard m_root;
};
