/*
 * Brings a root up to a chosen step with the run script, then turns its tunnel on and off through
 * kyvsim commands. The constructor runs the script through a shell and keeps its status and
 * output, so ok() tells whether the rest can go ahead. connect and disconnect each send a command,
 * check its exit status and then poll until the effect shows. They are static and act on the
 * current root, not on one object's data.
 */
#include "FlowSetup.h"

#include "BenchProcess.h"

#include "support/KyvsimRun.h"
#include "support/ShellOutput.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace {

bool coreInPhase(int phase)
{
    // Only a match at position 0 counts, and the space after the number keeps phase 2 from
    // matching a phase 20.
    return runKyvsim({"core", "status", "--wait", "5"}).rfind("status: phase " + std::to_string(phase) + " ", 0) == 0;
}

bool tunnelAdapterGone()
{
    return runKyvsim({"adapter", "list"}).find("\"KYVTramvex\"") == std::string::npos;
}

// The rest of the line after marker in text, empty without one.
std::string after(const std::string& text, const std::string& marker)
{
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return {};
    const size_t start = at + marker.size();
    // On a last line without a line end the count is huge, and substr cuts it to the rest of the
    // text.
    return text.substr(start, text.find('\n', start) - start);
}

} // namespace

FlowSetup::FlowSetup(int untilStep)
{
    m_output = shellOutput("KYV_RUN_NO_BUILD=1 KYV_RUN_STEPS=main KYV_RUN_UNTIL=" + std::to_string(untilStep) +
                               " KYV_BIN_DIR=" + shellQuoted(programFolder().string()) + " " KYV_SOURCE_DIR "/run 2>&1",
                           &m_status);
    m_noGateway = after(m_output, "; no gateway: ");
}

FlowSetup::~FlowSetup()
{
    stopWhatTheRunStarted();
}

bool FlowSetup::connect(std::string& why)
{
    int status = -1;
    runKyvsim({"core", "send", "1", "--until", "0", "--state", "2", "--wait", "120"}, &status);
    // The send waits for the connection state 2 (VpnConnected); the core's phase, also 2 when
    // connected, is a separate value and is polled for itself.
    if (status != 0 || !waitUntil([] { return coreInPhase(2); }, std::chrono::seconds(120))) {
        why = "the core did not reach Connected";
        return false;
    }
    return true;
}

bool FlowSetup::disconnect(std::string& why)
{
    int status = -1;
    // A stop sent soon after a reconnect has been seen to go unacknowledged:
    // it is sent again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        runKyvsim({"core", "send", "2", "minutes:=60", "--until", "0", "--state", "7", "--wait", "60"}, &status);
        if (status == 0)
            break;
    }
    if (status != 0 || !waitUntil(tunnelAdapterGone, std::chrono::seconds(120))) {
        why = "the stop did not take the tunnel down";
        return false;
    }
    return true;
}

pid_t FlowSetup::servicePid(const std::string& service)
{
    std::istringstream query(runKyvsim({"svc", "query", service}));
    for (std::string line; std::getline(query, line);) {
        std::istringstream words(line);
        std::string name, colon;
        pid_t pid = 0;
        // "PID : 4120" gives 4120. The colon must be a word of its own, so "PID: 4120" is passed
        // over.
        if (words >> name >> colon >> pid && name == "PID" && colon == ":")
            return pid;
    }
    return 0;
}
