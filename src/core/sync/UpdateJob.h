#pragma once

#include "core/sync/ApiJob.h"

#include <functional>
#include <string>

// The device update report: tells the back end the Windows edition and
// build, the device type, the product's program versions, the machine name
// and whether the machine is a DNS server. A DNS server's record on the
// directory DNS follows the connection state at each report. Only an
// accepted report (2xx) counts as sent; anything else is recorded as a
// failure and the framework's pacing brings the next try.
class UpdateJob {
public:
    static constexpr const char* kUrlTemplate = "https://%s/v1/agent/update";
    // Battery flags of a machine on mains power alone.
    static constexpr int kNoSystemBattery = 128;
    static constexpr int kBatteryUnknown = 255;

    struct Hooks {
        std::function<bool()> dnsServerMode;
        std::function<bool()> windowsServer;
        std::function<bool()> connected;
        std::function<std::string()> addKyvIpToAdDns;
        std::function<void()> addDnsARecord;
        std::function<void()> removeDnsARecord;
        std::function<std::string()> guiVersion;
        std::function<int64_t()> updaterVersion;
        std::function<std::string()> cannedReply;
    };

    UpdateJob(JobEnvironment environment, Hooks hooks);

    void run() { m_job.run(); }
    bool runOnce() { return m_job.runOnce(); }

    // The report's body, members in the back end's order.
    std::string body();
    // 3 for a server, else 1 on mains power and 2 with a battery or when the
    // power status cannot be read.
    int deviceType();

    // The leading number of the updater's " --version" answer; 0 when the
    // program is not known or prints no number.
    static int64_t updaterVersion(const std::string& programPath);

private:
    ApiJob::Spec spec();
    // The directory DNS upkeep and the adapters' log line, then the body.
    std::string cycleBody();

    Hooks m_hooks;
    ApiJob m_job;
};
