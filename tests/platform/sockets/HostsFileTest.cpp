/*
 * Checks how HostsFile parses a Windows hosts file placed under a simulated root, and how lookup
 * answers from it. The same path is queried before the file exists and after it is written, so an
 * earlier miss must not stick.
 */
#include "platform/sockets/HostsFile.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <fstream>

using kyv::platform::HostsFile;

TEST(HostsFile, ReadsWindowsLinesAndAnswersTheFirstAddressOfAName)
{
    SimRootGuard sim;
    EXPECT_TRUE(HostsFile::read().empty());
    EXPECT_FALSE(HostsFile::lookup("api.example.invalid"));

    std::filesystem::create_directories(HostsFile::path().parent_path());
    // Binary mode writes the bytes as given, and the last line has no line end, so the parser must
    // also accept a final line cut off by the end of the file.
    std::ofstream(HostsFile::path(), std::ios::binary) << "# Copyright (c) Microsoft Corp.\r\n"
                                                          "\r\n"
                                                          "127.1.2.3\tapi.example.invalid  WS.example.invalid # the back end\r\n"
                                                          "::1 v6.example.invalid\r\n"
                                                          "#198.18.0.9 commented.example.invalid\r\n"
                                                          "198.18.0.9 api.example.invalid\r\n"
                                                          "not-an-address lost.example.invalid\r\n"
                                                          "198.18.0.10\r\n"
                                                          "198.18.0.11 last.example.invalid";
    EXPECT_EQ(HostsFile::path(), sim.root() / "C" / "Windows" / "System32" / "drivers" / "etc" / "hosts");
    const auto entries = HostsFile::read();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].address, "127.1.2.3");
    // Names split at tabs and repeated spaces, keep their written case, and end before the
    // trailing comment.
    EXPECT_EQ(entries[0].names, (std::vector<std::string>{"api.example.invalid", "WS.example.invalid"}));

    struct Case {
        const char* name;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"api.example.invalid", "127.1.2.3"},
        {"ws.EXAMPLE.invalid", "127.1.2.3"},
        {"last.example.invalid", "198.18.0.11"},
        {"v6.example.invalid", std::nullopt},
        {"commented.example.invalid", std::nullopt},
        {"lost.example.invalid", std::nullopt},
        {"example.invalid", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HostsFile::lookup(c.name), c.address) << c.name;
}
