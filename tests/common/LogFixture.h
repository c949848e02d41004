/*
 * Gives log tests a simulated root and the helpers to look at what the logger wrote there. A test
 * names a log by its Windows path, maps it to a host file, and reads it as raw bytes, as lines or,
 * when encrypted, through the openssl program with the stored key.
 */
#pragma once

#include "common/KYVLogger.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"
#include "support/ShellOutput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A fresh root per test, and the logger shut down whatever the test did.
class LogFixture : public ::testing::Test {
protected:
    // Runs before m_root is destroyed, so the logger is down while its folder still exists.
    void TearDown() override { KYVLogger::shutdown(); }

    static std::filesystem::path host(const std::string& windowsPath)
    {
        return kyv::platform::WinPath::toHost(windowsPath);
    }
    static std::string logPath(const std::string& file = "core.log")
    {
        // The parts are joined as they are, so kLogFolder has to end with a separator.
        return std::string(KYVLogger::kLogFolder) + file;
    }
    static std::string readFile(const std::filesystem::path& path)
    {
        // Binary mode keeps encrypted bytes unchanged. A file that cannot be opened reads as an
        // empty string.
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void writeFile(const std::filesystem::path& path, const std::string& content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> result;
        std::istringstream in(text);
        // A final line break adds no extra entry, but blank lines inside are kept: "a\n\nb\n"
        // gives three lines.
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }
    // The plaintext of an encrypted log, as the openssl command line reads it.
    static std::string opensslDecrypt(const std::filesystem::path& file)
    {
        const auto key = kyv::platform::ProtectedSettings::get("LogCipherKey");
        const auto iv = kyv::platform::ProtectedSettings::get("LogCipherIV");
        // Key and IV must already be stored in the settings when this is called. The quotes keep a
        // path with blanks in one piece.
        const std::string command = "openssl enc -d -aes-256-cbc -K " + key.value() + " -iv " + iv.value()
            + " -in '" + file.string() + "'";
        int status = 0;
        std::string out = shellOutput(command, &status);
        // A failed openssl run marks the test as failed but does not stop it; the output so far is
        // still returned.
        EXPECT_EQ(status, 0) << "openssl could not decrypt " << file;
        return out;
    }

    SimRootGuard m_root;
};
