/*
 * Checks that a file's signature result depends on its bytes and not on its name. Each step writes
 * a file under the simulated root, records a signature with the kyvsim command and asks
 * WinTrust::verifyFile for the outcome. The steps build on each other, since the closing list
 * expects the records of both earlier signings.
 */
#include "platform/host/WinPath.h"
#include "platform/trust/WinTrust.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using kyv::platform::WinTrust;
namespace fs = std::filesystem;

constexpr const char* kFile = "C:\\ProgramData\\KYV Connect\\KYVConnect_v5.6.20.exe";

// Replaces what the file held. The temporary stream closes at the end of its statement, so the
// content is written out before a verification reads it.
void write(const std::string& windowsPath, const std::string& content)
{
    const fs::path host = kyv::platform::WinPath::toHost(windowsPath);
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << content;
}

TEST(WinTrustTest, ResultFollowsTheRecordOfTheContent)
{
    SimRootGuard root;
    EXPECT_EQ(WinTrust::kFileNotFound, WinTrust::verifyFile(kFile).code);

    write(kFile, "installer one");
    WinTrust::Result result = WinTrust::verifyFile(kFile);
    EXPECT_EQ(WinTrust::kNoSignature, result.code);
    EXPECT_EQ("", result.signerSubject);

    // Starts at -1 so that a status that was not filled in cannot pass for success.
    int status = -1;
    runKyvsim({"trust", "sign", kFile, "--subject", "KYV Connect Test Publisher"}, &status);
    ASSERT_EQ(0, status);
    result = WinTrust::verifyFile(kFile);
    EXPECT_EQ(WinTrust::kSuccess, result.code);
    EXPECT_EQ("KYV Connect Test Publisher", result.signerSubject);

    // The same bytes under another name are signed too; changed bytes are not.
    write("C:\\Windows\\Temp\\copy.exe", "installer one");
    EXPECT_EQ(WinTrust::kSuccess, WinTrust::verifyFile("C:\\Windows\\Temp\\copy.exe").code);
    // The path was signed before, but these bytes have no record yet.
    write(kFile, "installer one, patched");
    EXPECT_EQ(WinTrust::kNoSignature, WinTrust::verifyFile(kFile).code);

    // A host path names the file as well.
    runKyvsim({"trust", "sign", kyv::platform::WinPath::toHost(kFile).string(), "--subject", "Other", "--untrusted-root"},
              &status);
    ASSERT_EQ(0, status);
    result = WinTrust::verifyFile(kFile);
    EXPECT_EQ(WinTrust::kUntrustedRoot, result.code);
    EXPECT_EQ("Other", result.signerSubject);

    // Signing the patched bytes added a second record and left the first in place, so both are
    // listed.
    const std::string list = runKyvsim({"trust", "list"}, &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, list.find("\tKYV Connect Test Publisher\ttrusted\n")) << list;
    EXPECT_NE(std::string::npos, list.find("\tOther\tuntrusted-root\n")) << list;
    // The first tab sits at index 64, so the first field of the first line is 64 characters long.
    EXPECT_EQ(64u, list.find('\t')) << list;

    // A missing subject, an option the command does not take, an unknown verb and a missing file
    // all end with status 2.
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"trust", "sign", kFile}, {"trust", "sign", kFile, "--subject", "A", "--root"}, {"trust", "revoke", kFile}, {"trust", "sign", "C:\\missing.exe", "--subject", "A"}}) {
        runKyvsim(wrong, &status);
        EXPECT_EQ(2, status) << wrong[1];
    }
}

} // namespace
