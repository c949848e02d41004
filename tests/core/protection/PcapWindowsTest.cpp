/*
 * Checks packet capture from the parsing of a single IPv4 header up to pcap files that tcpdump can
 * read. The parser, the filters and the clean-up are tested without a network, on packets and
 * files made by hand. Captures that depend on traffic or on silence run in a network namespace of
 * their own, which needs root. Limits on packets, waiting and the clock are passed to
 * startCapture, so that a capture ends soon and at a known time. The log is copied out of the
 * namespace's thread, and the files are checked once that thread has ended.
 */
#include "support/ConsoleLogCapture.h"
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include "core/protection/PcapWindows.h"
#include "core/protection/PktCap.h"
#include "core/protection/PktCapFileMgr.h"
#include "corelib/VTSettings.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kyv::platform::WinPath;

// These three are values of the protocol byte, byte 9 of an IPv4 header.
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// The lists differ at port 80, which is UDP here and TCP in kTunnel, and at 51819, which kTunnel
// lacks. A port matches on either side: UDP from 53 to 5000 is kept like UDP from 5000 to 53. ICMP
// has no ports, hence its 0.
const std::vector<CaptureFilter> kPrimary{{0, 0, kIcmp}, {0, 51819, kUdp}, {0, 80, kUdp}, {0, 53, kUdp}};
const std::vector<CaptureFilter> kTunnel{{0, 0, kIcmp}, {0, 80, kTcp}, {0, 53, kUdp}};

// An IPv4 packet of the protocol with ports (or an ICMP type) after the header.
std::vector<uint8_t> packet(uint8_t protocol, uint16_t source, uint16_t destination, uint16_t fragmentOffset = 0)
{
    // 20 bytes of header and 8 behind it. What is not set below stays 0, the header checksum
    // included.
    std::vector<uint8_t> bytes(28, 0);
    // The high half is version 4, the low half a header length of 5 words of 4 bytes, which makes
    // 20.
    bytes[0] = 0x45;
    bytes[3] = 28;
    // The offset counts units of 8 bytes, so 0x0010 stands for 128 bytes into the datagram. Values
    // above 0x1FFF would spill into the flag bits.
    bytes[6] = static_cast<uint8_t>(fragmentOffset >> 8);
    bytes[7] = static_cast<uint8_t>(fragmentOffset);
    bytes[9] = protocol;
    const uint8_t from[4] = {198, 18, 77, 1};
    const uint8_t to[4] = {198, 18, 77, 2};
    std::memcpy(&bytes[12], from, 4);
    std::memcpy(&bytes[16], to, 4);
    // High byte first, so 53 is stored as 00 35. For ICMP these two bytes are type and code: a
    // source of 0x0800 makes an echo request, type 8 and code 0.
    bytes[20] = static_cast<uint8_t>(source >> 8);
    bytes[21] = static_cast<uint8_t>(source);
    bytes[22] = static_cast<uint8_t>(destination >> 8);
    bytes[23] = static_cast<uint8_t>(destination);
    return bytes;
}

// Returns names without the folder, for use with hostPath. The time follows the prefix in a
// capture's name, so sorting also puts the older ones first.
std::vector<std::string> pcapFiles(const std::string& prefix)
{
    std::vector<std::string> names = PktCapFileMgr::listFiles(kCaptureFolder, prefix);
    std::sort(names.begin(), names.end());
    return names;
}

fs::path hostPath(const std::string& name)
{
    return WinPath::toHost(std::string(kCaptureFolder) + name);
}

// Runs body on a thread of its own inside a fresh network namespace with
// loopback up and 198.18.77.1 on it; threads it starts share the namespace,
// which goes when the last of them ends. Empty when it could be made, else why not.
std::string inNamespace(const std::function<void()>& body)
{
    // Written on the thread and read after join, so it needs no lock.
    std::string problem;
    std::thread thread([&] {
        // unshare moves the calling thread alone, which is why a separate thread is used: the rest
        // of the test process keeps its network.
        if (::unshare(CLONE_NEWNET) != 0) {
            problem = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        // The shell started here inherits this thread's namespace, so the commands act on the
        // fresh loopback, which starts out down.
        if (std::system("ip link set lo up && ip addr add 198.18.77.1/32 dev lo") != 0) {
            problem = "cannot set up loopback";
            return;
        }
        // A failed ASSERT in the body returns from the body only. The caller goes on after join
        // with an empty problem.
        body();
    });
    thread.join();
    return problem;
}

// One round of the test's traffic to 198.18.77.1: UDP to 53 and 51819, a TCP
// connection attempt to 80 and an ICMP echo.
void sendRound(int udp, int icmp)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "198.18.77.1", &to.sin_addr);
    // Nothing has to listen on these ports: the capture needs the packets to pass, not to be
    // answered.
    for (uint16_t port : {53, 51819}) {
        to.sin_port = htons(port);
        ::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // The first SYN is what the capture is after. Over loopback a refusal comes at once, so the
    // blocking connect does not hold up the round.
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    to.sin_port = htons(80);
    ::connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(tcp);
    icmphdr echo{};
    echo.type = ICMP_ECHO;
    // Code, identifier and sequence are 0, so the header's words add up to 0x0800 and the checksum
    // is the complement, 0xF7FF.
    echo.checksum = htons(static_cast<uint16_t>(~(ICMP_ECHO << 8)));
    // A raw socket has no ports, so the 80 left from the TCP attempt is cleared.
    to.sin_port = 0;
    ::sendto(icmp, &echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

class PcapWindowsTest : public testing::Test {
protected:
    SimRootGuard root;
};

TEST(PktCapTest, HeadersAreReadAndFilteredAsTheListsSay)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool parsed;
        // The verdict expected from kPrimary, and below it the one from kTunnel. Neither is looked
        // at when parsed is false.
        bool primary;
        bool tunnel;
    };
    // The first byte is a valid one, so the length alone causes the refusal.
    std::vector<uint8_t> short19(19, 0x45);
    std::vector<uint8_t> ipv6 = packet(kUdp, 5000, 53);
    ipv6[0] = 0x65;
    std::vector<uint8_t> header16 = packet(kUdp, 5000, 53);
    // 4 words are 16 bytes, less than the 20 that an IPv4 header has at least.
    header16[0] = 0x44;
    std::vector<uint8_t> longHeader = packet(kUdp, 5000, 53);
    longHeader[0] = 0x48; // 32 bytes of header in a 28-byte packet
    // The later fragment has 53 where a port would be, yet neither list keeps it: beyond offset 0
    // those bytes are payload.
    const Case cases[] = {
        {"UDP to 53", packet(kUdp, 5000, 53), true, true, true},
        {"UDP from 53", packet(kUdp, 53, 5000), true, true, true},
        {"UDP to 51819", packet(kUdp, 5000, 51819), true, true, false},
        {"UDP to 80", packet(kUdp, 5000, 80), true, true, false},
        {"TCP to 80", packet(kTcp, 5000, 80), true, false, true},
        {"TCP to 53", packet(kTcp, 5000, 53), true, false, false},
        {"ICMP echo", packet(kIcmp, 0x0800, 0), true, true, true},
        {"a later fragment of UDP to 53", packet(kUdp, 5000, 53, 0x0010), true, false, false},
        {"19 bytes", short19, false, false, false},
        {"version 6", ipv6, false, false, false},
        {"header length 16", header16, false, false, false},
        {"header longer than the packet", longHeader, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IPv4PacketInfo info;
        ASSERT_EQ(c.parsed, PktCap::parseIPv4Header(c.bytes.data(), c.bytes.size(), info));
        if (!c.parsed)
            continue;
        EXPECT_EQ(0xC6124D01u, info.source);
        EXPECT_EQ(0xC6124D02u, info.destination);
        EXPECT_EQ(20u, info.headerLength);
        EXPECT_EQ(28u, info.totalLength);
        EXPECT_EQ(c.primary, PktCap::kept(kPrimary, info));
        EXPECT_EQ(c.tunnel, PktCap::kept(kTunnel, info));
        // An empty list filters nothing, so even TCP to 53 and the later fragment pass, which both
        // lists turn away.
        EXPECT_TRUE(PktCap::kept({}, info));
    }
    IPv4PacketInfo icmp;
    ASSERT_TRUE(PktCap::parseIPv4Header(packet(kIcmp, 0x0800, 0).data(), 28, icmp));
    // The byte 08 has to arrive as the type. Taken as a source port, 08 00 would read 2048.
    EXPECT_EQ(8, icmp.icmpType);
    EXPECT_EQ(0, icmp.sourcePort);

    // Begins after the table has run, so the messages found come from the three calls below.
    ConsoleLogCapture log;
    IPv4PacketInfo info;
    PktCap::parseIPv4Header(short19.data(), short19.size(), info);
    PktCap::parseIPv4Header(ipv6.data(), ipv6.size(), info);
    PktCap::parseIPv4Header(header16.data(), header16.size(), info);
    EXPECT_TRUE(log.contains("PktCap: packet smaller than IPv4 min header: 19")) << log.text();
    EXPECT_TRUE(log.contains("PktCap: packet unexpected header version: 6")) << log.text();
    EXPECT_TRUE(log.contains("PktCap: packet invalid IP header length: 16")) << log.text();
}

TEST_F(PcapWindowsTest, TheCleanUpKeepsTheEightNewestFilesOfItsPrefixOnly)
{
    // Each name misses the pattern in one way: two by their prefix and two by their extension.
    const std::vector<std::string> others{"kyvadapter.2020-01-01T00.00.00.pcap", "primaryadapter.2020-01-01T00.00.00.txt",
                                          "primaryadapter.2020-01-01T00.00.00.pcapng", "other.pcap"};
    std::vector<std::string> ours;
    for (int i = 0; i < 10; ++i)
        ours.push_back("primaryadapter.2021-01-01T00.00.0" + std::to_string(i) + ".pcap");
    for (const auto& name : others)
        std::ofstream(hostPath(name)) << "x";
    // Created newest first: the order is the names', not the files' times.
    for (auto name = ours.rbegin(); name != ours.rend(); ++name)
        std::ofstream(hostPath(*name)) << "x";
    // A folder with a fitting name is neither listed nor counted. By name it would be the newest
    // entry, as f sorts after 2, and counting it would cost a third file.
    fs::create_directory(hostPath("primaryadapter.folder.pcap"));

    ConsoleLogCapture log;
    PktCapFileMgr(8, kCaptureFolder, "primaryadapter.").removeOldFiles();
    // Ten files with eight to keep: the two lowest names, of seconds 00 and 01, have to go.
    EXPECT_EQ(std::vector<std::string>(ours.begin() + 2, ours.end()), pcapFiles("primaryadapter."));
    for (const auto& name : others)
        EXPECT_TRUE(fs::exists(hostPath(name))) << name;
    EXPECT_TRUE(log.contains("PktCapFileMgr: Deleting file: c:\\ProgramData\\KYV Connect\\log\\" + ours[0])) << log.text();
}

TEST_F(PcapWindowsTest, OnlyTheSettingOneStartsACapture)
{
    // The comparison is exact: a space after the 1 is enough to keep both captures off.
    for (const char* value : {"", "1 ", "true", "0"}) {
        SCOPED_TRACE(value);
        VTSettings::saveSetting("enablePacketCap", value);
        startPrimaryAdapterCapture("198.18.77.1");
        startTunnelAdapterCapture("198.18.77.1");
        // Nothing started: no thread exists that could still make a file.
        EXPECT_TRUE(pcapFiles("primaryadapter.").empty());
        EXPECT_TRUE(pcapFiles("kyvadapter.").empty());
    }
}

TEST_F(PcapWindowsTest, AnAddressThatIsNoneOfThisMachinesLeavesAFileWithItsHeaderOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a raw socket needs root";
    struct Case {
        const char* address;
        const char* line;
    };
    // The first two fail when the address is read, as neither a prefix length nor an empty string
    // is accepted. The third is well formed and fails at the bind.
    const Case cases[] = {
        {"10.1.2.3/32", "PktCap: ERROR: failed to convert IPv4 address : not a valid IPv4 address: '10.1.2.3/32'"},
        {"", "not a valid IPv4 address: ''"},
        {"198.18.99.99", "PktCap: ERROR: failed to bind packet capture socket: 10049"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Clears the previous case's file, so that the single file found below belongs to this
        // case.
        for (const auto& name : pcapFiles("kyvadapter."))
            fs::remove(hostPath(name));
        ConsoleLogCapture log;
        // The capture runs on the calling thread and has ended when this returns, so log and file
        // can be checked at once.
        startCapture(c.address, kTunnelCapturePrefix, kTunnel);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_TRUE(log.contains("startCapture: ERROR: failed to capture all packets")) << log.text();
        const auto files = pcapFiles("kyvadapter.");
        ASSERT_EQ(1u, files.size());
        // 24 bytes are the pcap file header with no record behind it: the file is made even when
        // the capture fails.
        EXPECT_EQ(24u, fs::file_size(hostPath(files[0])));
    }
}

TEST_F(PcapWindowsTest, AQuietCaptureEndsAtItsTimeAndTwoInOneSecondKeepTheirOwnFiles)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    std::string log;
    const std::string problem = inNamespace([&] {
        ConsoleLogCapture capture;
        for (int run = 0; run < 2; ++run) {
            // The start and the first round read 1000 s; every later read is 64 s on.
            auto reads = std::make_shared<int>(0);
            CaptureLimits limits;
            // Short real waits bring the capture back to the clock soon. The 64 seconds pass on
            // the fake clock alone.
            limits.waitMs = 10;
            // The count is shared because a std::function may be copied, and the copies have to
            // continue one count. Each run gets a new one: a second run starting at 1064 would see
            // no time pass and not end.
            limits.clock = [reads](timespec& now) {
                now = timespec{++*reads <= 2 ? 1000 : 1064, 0};
                return true;
            };
            startCapture("198.18.77.1", kTunnelCapturePrefix, kTunnel, limits);
        }
        // Copied out here because the capture object ends with the body.
        log = capture.text();
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    size_t ends = 0;
    for (size_t at = log.find("PktCap: packet capture is complete after 64 seconds. total packets: 0");
         at != std::string::npos; at = log.find("PktCap: packet capture is complete after 64 seconds", at + 1))
        ++ends;
    EXPECT_EQ(2u, ends) << log;
    const auto files = pcapFiles("kyvadapter.");
    ASSERT_EQ(2u, files.size());
    for (const auto& name : files)
        EXPECT_EQ(24u, fs::file_size(hostPath(name))) << name;
    // "kyvadapter." has 11 characters and the time 19, so equal first 30 mean that both runs began
    // in the same second. The later file then has _2 before its extension. Cutting 5 characters
    // removes ".pcap", and the plain name sorts first because "." comes before "_".
    if (files[0].substr(0, 30) == files[1].substr(0, 30)) {
        EXPECT_EQ(files[0].substr(0, files[0].size() - 5) + "_2.pcap", files[1]);
    }
}

TEST_F(PcapWindowsTest, EachRecordCarriesTheTimeItsPacketArrived)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    std::string log;
    const std::string problem = inNamespace([&] {
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(udp, 0);
        ConsoleLogCapture capture;
        // The clock reads 1000.25 s up to the wait and 1003.5 s after it, as
        // if the packet came at the end of a long wait.
        std::atomic<bool> sent{false};
        auto reads = std::make_shared<int>(0);
        CaptureLimits limits;
        // One packet ends the capture, which leaves a single record at a known place in the file.
        limits.packets = 1;
        limits.clock = [reads](timespec& now) {
            // The 999 nanoseconds at the end check the conversion: 500000999 ns have to become
            // 500000 microseconds, without rounding up.
            now = ++*reads <= 2 ? timespec{1000, 250000000} : timespec{1003, 500000999};
            return true;
        };
        std::thread primary([&] {
            startCapture("198.18.77.1", kPrimaryCapturePrefix, kPrimary, limits);
            sent = true;
        });
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        inet_pton(AF_INET, "198.18.77.1", &to.sin_addr);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A datagram sent before the capture's socket is open goes unseen, so sending is repeated
        // until the capture has ended. This limit runs on the real clock, not on the fake one.
        while (!sent && std::chrono::steady_clock::now() < end) {
            ::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        primary.join();
        ::close(udp);
        log = capture.text();
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;
    // From 1000.25 s to 1003.5 s are 3.25 seconds, reported as 3.
    EXPECT_NE(std::string::npos, log.find("PktCap: packet capture is complete after 1 packets. total time: 3 seconds"))
        << log;
    const auto files = pcapFiles("primaryadapter.");
    ASSERT_EQ(1u, files.size());
    std::ifstream in(hostPath(files[0]), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // File header, record header and the shortest IPv4 header make 60 bytes. The fixed offsets
    // below may be read only if the file has them.
    ASSERT_GE(bytes.size(), 24u + 16u + 20u);
    // The top byte is widened before its shift, as a byte from 0x80 up, such as the A1 of the
    // first field, would not fit a signed int once moved by 24 bits.
    auto le32 = [&](size_t at) {
        return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
    };
    // The mark of a pcap file with times in microseconds, stored low byte first.
    EXPECT_EQ(0xA1B2C3D4u, le32(0));
    // Two 16-bit fields read as one: major version 2 in the low half and minor version 4 in the
    // high half.
    EXPECT_EQ(0x00040002u, le32(4));
    EXPECT_EQ(16384u, le32(16));
    // Link type 101 is raw IP: a record begins with the IP header, with no Ethernet header before
    // it.
    EXPECT_EQ(101u, le32(20));
    // The record header starts at 24. Had the time been taken before the wait, these fields would
    // hold 1000 and 250000.
    EXPECT_EQ(1003u, le32(24));
    EXPECT_EQ(500000u, le32(28));
    // Behind the 24 and 16 bytes of headers there is just the packet. The captured and the
    // original length are equal, so nothing was cut off.
    EXPECT_EQ(bytes.size() - 40, le32(32));
    EXPECT_EQ(le32(32), le32(36));
    EXPECT_EQ(0x45, bytes[40]);
}

TEST_F(PcapWindowsTest, CapturesOfTheTwoAdaptersHoldTheirOwnTrafficAsTcpdumpReadsIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    if (shellOutput("command -v tcpdump").empty())
        GTEST_SKIP() << "tcpdump is not installed";
    std::string log;
    const std::string problem = inNamespace([&] {
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int icmp = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        ASSERT_GE(udp, 0);
        ASSERT_GE(icmp, 0);
        ConsoleLogCapture capture;
        CaptureLimits limits;
        limits.packets = 64;
        limits.waitMs = 50;
        // Each capture takes one off when it ends, and traffic goes on while either still waits
        // for packets.
        std::atomic<int> running{2};
        std::thread primary([&] {
            // The space before the address and the line end after it must not keep the capture
            // from starting.
            startCapture(" 198.18.77.1\r\n", kPrimaryCapturePrefix, kPrimary, limits);
            --running;
        });
        std::thread tunnel([&] {
            startCapture("198.18.77.1", kTunnelCapturePrefix, kTunnel, limits);
            --running;
        });
        // Traffic until both captures have their packets; the limit only
        // guards against a hang.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (running > 0 && std::chrono::steady_clock::now() < end) {
            sendRound(udp, icmp);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        primary.join();
        tunnel.join();
        ::close(udp);
        ::close(icmp);
        log = capture.text();
    });
    if (!problem.empty())
        GTEST_SKIP() << problem;

    // Both captures log to the same place, so the message has to appear twice.
    EXPECT_EQ(2u, [&] {
        size_t count = 0;
        for (size_t at = log.find("PktCap: packet capture is complete after 64 packets."); at != std::string::npos;
             at = log.find("PktCap: packet capture is complete after 64 packets.", at + 1))
            ++count;
        return count;
    }()) << log;
    EXPECT_EQ(std::string::npos, log.find("startCapture: ERROR")) << log;

    const auto primaryFiles = pcapFiles("primaryadapter.");
    const auto tunnelFiles = pcapFiles("kyvadapter.");
    ASSERT_EQ(1u, primaryFiles.size());
    ASSERT_EQ(1u, tunnelFiles.size());
    // tcpdump writes its opening line, with the link type, to standard error, so that has to be
    // joined in.
    const std::string primary = shellOutput("tcpdump -nn -r '" + hostPath(primaryFiles[0]).string() + "' 2>&1");
    const std::string tunnel = shellOutput("tcpdump -nn -r '" + hostPath(tunnelFiles[0]).string() + "' 2>&1");
    EXPECT_NE(std::string::npos, primary.find("reading from file")) << primary;
    EXPECT_NE(std::string::npos, primary.find("link-type RAW")) << primary;
    // tcpdump puts a colon after the destination, so this text matches packets sent to port 53,
    // not from it.
    EXPECT_NE(std::string::npos, primary.find("198.18.77.1.53: ")) << primary;
    EXPECT_NE(std::string::npos, primary.find("198.18.77.1.51819: ")) << primary;
    EXPECT_NE(std::string::npos, primary.find("ICMP echo request")) << primary;
    // Each round tries TCP to 80, so its absence here is the filter's doing. The tunnel's listing
    // must show the same SYN.
    EXPECT_EQ(std::string::npos, primary.find("198.18.77.1.80: Flags")) << primary;
    EXPECT_NE(std::string::npos, tunnel.find("198.18.77.1.80: Flags [S]")) << tunnel;
    EXPECT_NE(std::string::npos, tunnel.find("ICMP echo request")) << tunnel;
    EXPECT_EQ(std::string::npos, tunnel.find(".51819: ")) << tunnel;
    // Whole records only: tcpdump lists exactly the packets written.
    for (const std::string* listing : {&primary, &tunnel}) {
        // tcpdump gives a packet one line with " IP " after the time, so this counts packets. 64
        // is the limit both captures were given.
        size_t lines = 0;
        for (size_t at = listing->find(" IP "); at != std::string::npos; at = listing->find(" IP ", at + 1))
            ++lines;
        EXPECT_EQ(64u, lines) << *listing;
    }
}

TEST_F(PcapWindowsTest, ACaptureOfAnAdapterHoldsWhatItSendsAsWellAsWhatItReceives)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    if (shellOutput("command -v tcpdump").empty() || shellOutput("command -v ip").empty())
        GTEST_SKIP() << "tcpdump or ip is not installed";
    // The far end of a veth pair, in a namespace of its own, answers pings:
    // unlike over loopback, what this side sends leaves as sent only.
    const std::string peer = "kyvcap" + std::to_string(::getpid());
    // Separate from the text that inNamespace returns, which covers its own steps and not the
    // commands run in the body.
    std::string setupProblem;
    std::string log;
    const std::string problem = inNamespace([&] {
        const std::string in = "ip -n " + peer + " ";
        const std::string setup = "ip netns add " + peer + " && ip link add kyvc0 type veth peer name kyvc1 netns " +
            peer + " && ip addr add 198.18.78.1/24 dev kyvc0 && ip link set kyvc0 up && " + in +
            "addr add 198.18.78.2/24 dev kyvc1 && " + in + "link set kyvc1 up";
        if (std::system(setup.c_str()) != 0) {
            setupProblem = "cannot make the veth pair";
            return;
        }
        const int icmp = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        ASSERT_GE(icmp, 0);
        ConsoleLogCapture capture;
        CaptureLimits limits;
        // More than one echo and its reply, so both directions fit in before the capture ends.
        limits.packets = 8;
        limits.waitMs = 50;
        std::atomic<bool> done{false};
        std::thread primary([&] {
            startCapture("198.18.78.1", kPrimaryCapturePrefix, kPrimary, limits);
            done = true;
        });
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, "198.18.78.2", &to.sin_addr);
        icmphdr echo{};
        echo.type = ICMP_ECHO;
        echo.checksum = htons(static_cast<uint16_t>(~(ICMP_ECHO << 8)));
        // Echoes until the capture has its packets; the limit only guards against a hang.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < end) {
            ::sendto(icmp, &echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        primary.join();
        ::close(icmp);
        log = capture.text();
    });
    // A named namespace outlives the thread that made it and has to be deleted by name. This comes
    // before the skips, so that a setup that failed halfway is cleared too. The error text is
    // dropped because the name may not exist.
    std::system(("ip netns del " + peer + " 2>/dev/null").c_str());
    if (!problem.empty())
        GTEST_SKIP() << problem;
    if (!setupProblem.empty())
        GTEST_SKIP() << setupProblem;

    EXPECT_NE(std::string::npos, log.find("PktCap: packet capture is complete after 8 packets.")) << log;
    const auto files = pcapFiles("primaryadapter.");
    ASSERT_EQ(1u, files.size());
    const std::string listing = shellOutput("tcpdump -nn -r '" + hostPath(files[0]).string() + "' 2>&1");
    // The request shows the sending direction, and the reply below shows the receiving one.
    EXPECT_NE(std::string::npos, listing.find("198.18.78.1 > 198.18.78.2: ICMP echo request")) << listing;
    EXPECT_NE(std::string::npos, listing.find("198.18.78.2 > 198.18.78.1: ICMP echo reply")) << listing;
}

} // namespace
