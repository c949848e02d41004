#pragma once

#include "support/KyvsimRun.h"

#include "platform/host/WinPath.h"

#include <fstream>
#include <string>
#include <vector>

// Lays out a LAN for the current root: an Ethernet adapter with a default
// route through a router of known MAC address. False when a kyvsim step failed.
inline bool seedHostLan()
{
    const std::vector<std::vector<std::string>> steps{
        {"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--index", "7", "--address", "192.168.1.20/24",
         "--gateway", "192.168.1.1"},
        {"route", "add", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7", "--metric", "5"},
        {"arp", "add", "192.168.1.1", "00-15-5d-0a-0b-0c", "7"},
    };
    bool ok = true;
    for (const auto& args : steps) {
        int status = -1;
        runKyvsim(args, &status);
        ok = ok && status == 0;
    }
    return ok;
}

// Seeds the current root as an enrolled device for a core started in a test:
// the core's start-up waits for the home, identity and CA certificate jobs,
// which answer only for an enrolled device, and its Connecting phase for the
// OpenVPN and LAN zero trust jobs; their documents (and the connection
// certificates' and tunnel firewall lists') are the test harness's canned
// replies (developer mode), so no back end is needed, and the host
// has a default gateway with a known MAC, which every home request names.
// Returns false when a kyvsim step failed.
inline bool seedEnrolledDevice(const std::string& udid = "2b7e1c4a-9d3f-4e60-8a15-c0d2f3e4a5b6")
{
    const std::string product = "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";
    const struct {
        const char* setting;
        const char* file;
        const char* text;
    } canned[] = {
        {"homePath", "C:\\ProgramData\\KYV Connect\\test-home.json", "{\"assets\":{}}"},
        {"identityPath", "C:\\ProgramData\\KYV Connect\\test-identity.json", "{\"auth_level\":1}"},
        // No certificate for this device.
        {"certificatePath", "C:\\ProgramData\\KYV Connect\\certificate-reply.txt", "{}"},
        // A profile without credentials or servers, and no connection certificates.
        {"ovpnPath", "C:\\ProgramData\\KYV Connect\\test-ovpn.json", "{\"ovpn\":\"client\\n\"}"},
        {"conCertsPath", "C:\\ProgramData\\KYV Connect\\test-concerts.json", "{}"},
        // LAN zero trust off, and no tunnel firewall lists.
        {"lztPath", "C:\\ProgramData\\KYV Connect\\test-lzt.json", "{\"canDisable\":false,\"enabled\":false}"},
        {"tunnelWFPPath", "C:\\ProgramData\\KYV Connect\\test-tunnelwfp.json",
         "{\"tunnelPermitFilters\":[],\"tunnelDenyFilters\":[],\"adapterDenyFilters\":[]}"},
    };
    std::vector<std::vector<std::string>> steps{
        {"reg", "set", product, "3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1"},
        {"reg", "set", product, "UDID", udid},
    };
    for (const auto& reply : canned) {
        std::ofstream(kyv::platform::WinPath::toHost(reply.file)) << reply.text;
        steps.push_back({"reg", "set", product, reply.setting, reply.file});
    }
    bool ok = seedHostLan();
    for (const auto& args : steps) {
        int status = -1;
        runKyvsim(args, &status);
        ok = ok && status == 0;
    }
    return ok;
}
