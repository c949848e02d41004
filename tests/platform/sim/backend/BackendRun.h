#pragma once

#include "platform/certs/MachineCertStore.h"
#include "platform/sim/backend/SimBackend.h"
#include "support/KyvsimRun.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The root's back end as `kyvsim backend` runs it, stopped again when the
// test ends (also when it fails).
class BackendRun {
public:
    ~BackendRun()
    {
        if (m_started)
            runKyvsim({"backend", "stop"});
    }

    // Privileged port 443 needs root, as the product's back end sits there.
    static bool canListenOn443() { return ::geteuid() == 0; }

    // kyvsim's exit code; the record's address and port once it listens.
    int start(std::vector<std::string> options = {})
    {
        options.insert(options.begin(), {"backend", "start"});
        int status = -1;
        m_output = runKyvsim(options, &status);
        m_started = m_started || status == 0;
        if (status == 0) {
            json_object* record = json_object_from_file(kyv::platform::SimBackend::recordFile().c_str());
            json_object* member = nullptr;
            if (record && json_object_object_get_ex(record, "address", &member))
                address = json_object_get_string(member);
            if (record && json_object_object_get_ex(record, "port", &member))
                port = json_object_get_int(member);
            if (record && json_object_object_get_ex(record, "pid", &member))
                pid = json_object_get_int(member);
            json_object_put(record);
        }
        return status;
    }

    int stop()
    {
        int status = -1;
        runKyvsim({"backend", "stop"}, &status);
        return status;
    }

    // A request by the real curl to a host name of the back end, resolved to
    // its address and trusted through the machine's ROOT store; the body
    // followed by a line with the status (000 when none came); one that
    // gives up after `seconds` when they are not 0.
    std::string curl(const std::string& method, const std::string& path, const std::string& userAgent = "backend-test/1",
                     const std::string& host = KYV_DEFAULT_API_HOST, int seconds = 0) const
    {
        const auto bundle = kyv::platform::MachineCertStore::rootBundle();
        const std::string hostPort = host + ":" + std::to_string(port);
        return shellOutput("curl -sS " + (seconds ? "--max-time " + std::to_string(seconds) + " " : std::string()) + "-X " + method + " -A '" + userAgent + "' --resolve '" + hostPort + ":" + address + "' --cacert '" + (bundle ? bundle->string() : std::string("/nonexistent")) + "' -w '\\n%{http_code}' 'https://" + hostPort + path + "' 2>&1");
    }

    const std::string& output() const { return m_output; }

    std::string address;
    int port = 0;
    int pid = 0;

private:
    bool m_started = false;
    std::string m_output;
};

inline std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
