/*
 * Builds a small simulated network through the simulator's command line and connects the real
 * parameter builder to it with hooks that read the simulation back. A test can therefore build the
 * expected request form from the same source as the job under test. SetUp creates params and the
 * work directory, so a derived fixture that overrides it has to call it before using either. The
 * static helpers run shell commands and take form texts apart for the checks.
 */
#pragma once

#include "PolicyFixture.h"

#include "core/sync/GatewayServers.h"
#include "core/sync/InterfaceParams.h"
#include "corelib/KYVAdapters.h"
#include "corelib/VTNetworking.h"
#include "support/KyvsimRun.h"

#include <json-c/json.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace jobtest {

// What the tunnel-material jobs need: a host with a default gateway (its MAC
// cached) and two connected adapters, the real interface parameters over it
// (the public address unknown), the real connection object and the
// server's gateway record.
class TunnelFixture : public PolicyFixture {
protected:
    void SetUp() override
    {
        PolicyFixture::SetUp();
        kyvsim({"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--index", "7", "--address",
                "192.168.1.20/24", "--gateway", "192.168.1.1"});
        kyvsim({"adapter", "add", "Wi-Fi", "--type", "71", "--status", "up", "--index", "9", "--address",
                "10.4.0.8/16", "--gateway", "10.4.0.1"});
        // The default route goes through interface 7, so Ethernet supplies the default gateway
        // although the Wi-Fi adapter has a gateway address too. The ARP entry below is for the
        // same address and interface, which lets the MAC lookup succeed.
        kyvsim({"route", "add", "0.0.0.0", "0.0.0.0", "192.168.1.1", "7", "--metric", "5"});
        kyvsim({"arp", "add", "192.168.1.1", "00-15-5d-0a-0b-0c", "7"});
        InterfaceParams::Hooks hooks;
        // The call also reports the interface index through its argument; only the gateway address
        // is passed on.
        hooks.defaultGateway = [] {
            int ifIndex = 0;
            return VTNetworking::getDefaultGateway(ifIndex);
        };
        hooks.lookupMac = [](const std::string& gateway) { return VTServer::lookupGatewayMac(gateway); };
        hooks.storeMac = [](const std::string&, bool) {};
        hooks.connectedAdapters = [] { return KYVAdapters::getConnectedAdapters(false); };
        hooks.adaptersToJson = [](const KYVAdapters::AdapterList& list) { return KYVAdapters::adaptersToJson(list); };
        hooks.fetch = [](const std::string&, int32_t, std::string&) { return false; };
        hooks.rawValues = [] { return false; };
        params = std::make_unique<InterfaceParams>(hooks);
        work = sim.root() / "tunnel-work";
        std::filesystem::create_directories(work);
    }

    static void kyvsim(const std::vector<std::string>& args)
    {
        // Starts at -1 so that a run which never reports a status fails the check instead of
        // passing as 0.
        int status = -1;
        runKyvsim(args, &status);
        ASSERT_EQ(status, 0) << ::testing::PrintToString(args);
    }
    // What the registry holds as the setting, read by the simulator's tool.
    static std::string savedSetting(const std::string& name)
    {
        std::string text = runKyvsim({"reg", "get", "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect", name});
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }
    // The standard output of a shell command, and its exit code.
    static std::string shell(const std::string& command, int* status = nullptr)
    {
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        // If the pipe can't be opened, the caller's status stays as it was. haveProgram relies on
        // this: its -1 then counts as "not found".
        if (!pipe)
            return out;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        // Closing waits for the command to end and yields its wait status, so it comes after the
        // output has been read to the end. A command ended by a signal is reported as -1.
        const int code = ::pclose(pipe);
        if (status)
            *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
        return out;
    }
    static std::string trimmed(std::string text)
    {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }
    static bool haveProgram(const std::string& name)
    {
        int status = -1;
        shell("command -v " + name + " >/dev/null 2>&1", &status);
        return status == 0;
    }
    // The full-form field names of a form text, in order.
    static std::vector<std::string> formNames(const std::string& form)
    {
        std::vector<std::string> names;
        size_t start = 0;
        while (start < form.size()) {
            size_t end = form.find('&', start);
            if (end == std::string::npos)
                end = form.size();
            const std::string field = form.substr(start, end - start);
            const std::string name = field.substr(0, field.find('='));
            // Only neighbouring repeats are merged, so the result still shows the order of the
            // groups: "a=1&a=2&b=3&a=4" gives a, b, a. A field without '=' counts as a name in
            // full.
            if (names.empty() || names.back() != name)
                names.push_back(name);
            start = end + 1;
        }
        return names;
    }
    // The mutex is passed by reference, so the returned object must not outlive the fixture.
    GatewayServers servers() { return {serverListMutex, closestServer, closestServerPort, testServers}; }

    std::unique_ptr<InterfaceParams> params;
    std::filesystem::path work;
    std::mutex serverListMutex;
    std::string closestServer;
    int32_t closestServerPort = 1194;
    std::vector<std::string> testServers;
};

} // namespace jobtest
