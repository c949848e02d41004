/*
 * Gives the IPsec tests a simulated host of their own and a way into the private steps of the VPN
 * object. The access struct forwards to private methods and reads or sets private fields, so a
 * test can run a single step and look at what it left behind. The fixture sets up one physical
 * adapter and wraps the kyvsim tool and the phone-book file. Remote-access devices are not added
 * by SetUp; a test that needs them calls addDevices first.
 */
#pragma once

#include "core/vpn/IpsecLimits.h"
#include "core/vpn/VTVPNConn.h"
#include "platform/ras/Ras.h"
#include "platform/host/WinPath.h"
#include "support/KyvsimRun.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The IPsec back end's private steps, for the tests that drive them one by one.
struct VTVPNConnIpsecAccess {
    static bool createVPNConnection(VTVPNConn& c, const std::string& server) { return c.createVPNConnection(server); }
    static void fixPbkDnsFlags(VTVPNConn& c) { c.fixPbkDnsFlags(); }
    static bool hasIPSecConnection(VTVPNConn& c) { return c.hasIPSecConnection(); }
    static void removeVPNConnection(VTVPNConn& c, bool notify) { c.removeVPNConnection(notify); }
    static int readIpsecEntryServer(VTVPNConn& c, std::string& address) { return c.readIpsecEntryServer(address); }
    static bool insertVPNCACert(VTVPNConn& c) { return c.insertVPNCACert(); }
    static void removeVPNCACert(VTVPNConn& c) { c.removeVPNCACert(); }
    // Wraps the host name in a server record with port 443, so a test has to name just the
    // gateway.
    static bool tryIPSecServer(VTVPNConn& c, const std::string& host) { return c.tryIPSecServer(ServerRecord{host, 443}); }
    static void useIpsec(VTVPNConn& c) { c.m_connectionType = VpnType::IPsec; }
    static int failureCount(VTVPNConn& c) { return c.m_ipsecFailureCount; }
    static void disconnectFromIPSec(VTVPNConn& c, bool notify) { c.disconnectFromIPSec(notify); }
    static bool ipsecDisabled(VTVPNConn& c) { return c.m_bIpsecDisabled; }
    // Goes through announceIpsecState and does not write the field, so a test enters a state the
    // way the product does.
    static void setIpsecState(VTVPNConn& c, VpnState state) { c.announceIpsecState(state); }
    static std::string stateName(int state) { return VTVPNConn::rasStateToString(state); }
    static uint64_t rasHandle(VTVPNConn& c) { return c.m_hRasConn; }
    static void setProfileDns(VTVPNConn& c, const std::string& dns) { c.m_ovpnProfileDns = dns; }
    static VpnState ipsecState(VTVPNConn& c) { return c.m_ipsecState; }
    static std::vector<VpnNotification> queued(VTVPNConn& c)
    {
        // The lock is held until the copy has been made, as a dial's thread may be adding to the
        // queue. The notifications stay queued.
        std::lock_guard lock(c.m_notifyMutex);
        return {c.m_notifications.begin(), c.m_notifications.end()};
    }
};

// A fresh root with a physical adapter and the host's remote-access devices.
class IpsecTest : public testing::Test {
protected:
    using Access = VTVPNConnIpsecAccess;

    void SetUp() override
    {
        // The address and the two DNS servers matter beyond this adapter: the DNS test expects
        // them in the entry when local DNS is chosen.
        ASSERT_EQ(kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--index", "7", "--address", "192.168.1.20/24",
                          "--gateway", "192.168.1.1", "--dns", "192.168.1.1,9.9.9.9"}),
                  0);
    }

    static void addDevices()
    {
        // The SSTP device goes in first, so code that simply took the first vpn device would pick
        // the wrong one.
        ASSERT_EQ(kyvsim({"ras", "devices", "add", "vpn", "WAN Miniport (SSTP)"}), 0);
        ASSERT_EQ(kyvsim({"ras", "devices", "add", "vpn", "WAN Miniport (IKEV2)"}), 0);
    }

    static int kyvsim(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        // Starts at -1, so a run that sets no status is not taken for a success.
        int status = -1;
        std::string text = runKyvsim(args, &status);
        if (out)
            *out = text;
        return status;
    }
    // Drops the exit status; use kyvsim where a failed command must be noticed.
    static std::string kyvsimOut(const std::vector<std::string>& args)
    {
        std::string out;
        kyvsim(args, &out);
        return out;
    }

    static std::filesystem::path phoneBook() { return kyv::platform::WinPath::toHost(kyv::platform::Ras::kPhoneBook); }
    static std::string readPhoneBook()
    {
        // A phone book that does not exist reads as empty text, so a test that must tell the two
        // apart asks the file system.
        std::ifstream in(phoneBook(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void writePhoneBook(const std::string& text)
    {
        std::filesystem::create_directories(phoneBook().parent_path());
        // Replaces what was there. The stream is a temporary, closed at the end of this statement,
        // so the text is on disk before the caller goes on.
        std::ofstream(phoneBook(), std::ios::binary) << text;
    }
    // The lines of one section, header included, without line ends.
    static std::vector<std::string> sectionOf(const std::string& text, const std::string& name)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        bool inside = false;
        while (std::getline(in, line)) {
            // getline cuts at the line feed and leaves the carriage return of a Windows line end,
            // which would spoil the comparisons.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // A header ends the section before it, and the whole header is compared: "[KYV
            // Connection 3]" does not open "KYV Connection". A name that is not found gives an
            // empty list.
            if (line.starts_with("["))
                inside = line == "[" + name + "]";
            if (inside && !line.empty())
                lines.push_back(line);
        }
        return lines;
    }

    // As a member it is built before SetUp and destroyed after TearDown. googletest makes a new
    // fixture object for each test, so tests do not share a root.
    SimRootGuard m_root;
};
