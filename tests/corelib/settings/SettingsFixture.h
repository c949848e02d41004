#pragma once

#include "platform/registry/Registry.h"
#include "platform/sim/SimInstall.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A fresh root per test, the log lines a test produced (the console
// fallback of the logger: errors on stderr, the rest on stdout), and the
// kyvsim tool as a second process on the same registry.
class SettingsTest : public ::testing::Test {
protected:
    using Registry = kyv::platform::Registry;
    using Win32Error = kyv::platform::Win32Error;
    static constexpr const char* kProductKey = kyv::platform::SimInstall::kProductKey;

    void TearDown() override { capturedLog(); }

    void startCapture();
    // Everything logged since startCapture, stdout then stderr.
    std::string capturedLog();

    // Runs "kyvsim ARGS..." and returns its exit code; out receives stdout.
    static int kyvsim(const std::vector<std::string>& args, std::string* out = nullptr);

    static void put(const std::string& name, const Registry::Value& value, const char* key = kProductKey);

    SimRootGuard sim;

private:
    bool m_capturing = false;
};
