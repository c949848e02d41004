/*
 * Gathers what is known about the link to the local bridge into one flat JSON object: settings,
 * port probes, the wrapped secret and whether it unwraps, and heartbeat counters. A step that
 * fails becomes an entry of its own and does not end the report, so later entries are still filled
 * in. The two port checks can also be called alone; one asks whether the port has a listener, the
 * other tries a real connection.
 */
#include "core/sync/AgentLinkDiagnostics.h"

#include "core/sync/heartbeat.h"
#include "corelib/VTSettings.h"
#include "platform/sockets/LocalPorts.h"
#include "platform/sockets/LoopbackSocket.h"

#include <json-c/json.h>
#include <openssl/crypto.h>

#include <chrono>
#include <thread>

namespace {

// The report takes ownership of the new string. A key added twice would keep only the later value,
// which is why a repeated reading needs a key of its own.
void addText(json_object* report, const char* key, const std::string& text)
{
    json_object_object_add(report, key, json_object_new_string(text.c_str()));
}

} // namespace

json_object* AgentLinkDiagnostics::build(const Sources& sources)
{
    json_object* report = json_object_new_object();
    addText(report, "timestamp", sources.timestamp);
    addText(report, "localForceLegacyAgent", VTSettings::getSetting32("localForceLegacyAgent"));
    addText(report, "remoteForceLegacyAgent", VTSettings::getSetting32("remoteForceLegacyAgent"));
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    json_object_object_add(report, "kyvAgentV2ServerPort", json_object_new_int(port));
    // checkPortListening answers true for a port without a listener, hence the negation: a
    // listening port gives false there and true in the report.
    json_object_object_add(report, "sharedPort_listening", json_object_new_boolean(!checkPortListening(port)));
    addText(report, "can_sharedPort_connect", checkLocalPortConnect(kyv::platform::LoopbackSocket::localHost(), port));
    addText(report, "getUDID()", sources.udid);

    std::string wrapped = VTSettings::getSetting32("sharedSecret");
    addText(report, "strEncodedSecret", wrapped);
    // One more reading is made after a millisecond, under a second key, so that the report shows
    // both the empty first result and what followed.
    if (wrapped.empty()) {
        // The agent may be writing it at this moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        wrapped = VTSettings::getSetting32("sharedSecret");
        addText(report, "strEncodedSecret trying again", wrapped);
        if (wrapped.empty())
            addText(report, "Encoded Secret could not be captured", "");
    }
    // Without an unwrap function the result is empty, which is reported the same way as a failed
    // unwrap.
    std::string ca = sources.unwrap ? sources.unwrap(sources.udid, wrapped) : std::string();
    addText(report, ca.empty() ? "Secret could not be decoded" : "Secret was successfully decoded", "");
    // The report carries only the outcome, so the clear text is wiped before the string's memory
    // is released; OPENSSL_cleanse is used because a plain memset of a dying buffer may be
    // optimized away.
    OPENSSL_cleanse(ca.data(), ca.size());

    if (sources.heartbeat) {
        json_object_object_add(report, "Heartbeat successes", json_object_new_int64(sources.heartbeat->successCount()));
        json_object_object_add(report, "Heartbeat failures", json_object_new_int64(sources.heartbeat->failureCount()));
        json_object_object_add(report, "Heartbeat threshold", json_object_new_int(sources.heartbeat->failureThreshold()));
        // The key is added only when the agent is found not running; its absence means that it
        // runs or that no such function was given.
        if (sources.agentRunning && !sources.agentRunning())
            json_object_object_add(report, "checkKYVAgentV2IsLoaded", json_object_new_boolean(false));
    } else {
        addText(report, "mKyvAgentV2Heartbeat was not initialized", "");
    }
    return report;
}

std::string AgentLinkDiagnostics::checkLocalPortConnect(const std::string& address, int port)
{
    const int error = kyv::platform::LocalPorts::connectProbe(address, port, kConnectTimeoutMs);
    // This code has its own wording; any other nonzero one is given as a number, so 10061 ends the
    // text with "Windows Error Code: 10061".
    if (error == 10049)
        return "Error: WinAPI - Invalid address/ Address not supported";
    if (error != 0)
        return "Error: WinAPI - Connection failed: Windows Error Code: " + std::to_string(error);
    return "Success: WinAPI - Operation completed";
}

bool AgentLinkDiagnostics::checkPortListening(int port)
{
    return !kyv::platform::LocalPorts::isListening(port);
}
