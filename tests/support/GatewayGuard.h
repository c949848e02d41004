#pragma once

#include "support/KyvsimRun.h"

#include "platform/sim/gateway/Gateway.h"

#include <string>

// The current root's gateway (`kyvsim gateway start`), stopped again when
// the guard goes, whatever the test's assertions did. On a machine that
// cannot have one, nothing is started and skipReason() says why.
class GatewayGuard {
public:
    GatewayGuard() : m_skipReason(kyv::platform::Gateway::missingPrerequisite())
    {
        if (m_skipReason.empty())
            m_output = shellOutput(command("start") + " 2>&1", &m_status);
    }
    ~GatewayGuard()
    {
        if (m_skipReason.empty())
            stop();
    }
    GatewayGuard(const GatewayGuard&) = delete;
    GatewayGuard& operator=(const GatewayGuard&) = delete;

    const std::string& skipReason() const { return m_skipReason; }
    // Whether the start succeeded; what it said otherwise.
    bool started() const { return m_status == 0; }
    const std::string& output() const { return m_output; }

    // `kyvsim gateway stop`: its exit code (what it said in *output).
    static int stop(std::string* output = nullptr)
    {
        int status = -1;
        std::string said = shellOutput(command("stop") + " 2>&1", &status);
        if (output)
            *output = said;
        return status;
    }

    static std::string command(const std::string& action)
    {
        return "'" + SimRootGuard::binary("kyvsim").string() + "' gateway " + action;
    }

private:
    std::string m_skipReason;
    std::string m_output;
    int m_status = -1;
};
