/*
 * Watches the connection through a continuous ping and turns its output into health checks,
 * reconnects and a quality rating. run() stays with the ping while a second thread works in cycles
 * on the text that gathers in a buffer shared under a mutex. During a cycle that text can be
 * tested for time-outs every second; at the end it is taken out, measured and rated, either
 * locally or by the back end, and the rating can go to the GUI. A stop, an exit or the end of the
 * ping ends the thread, which run() joins before the shared state goes away.
 */
#include "core/protection/ConnectionCheck.h"

#include "common/KYVJSON.h"
#include "common/KYVLogger.h"
#include "core/protection/ConnectionQuality.h"
#include "corelib/VTNetworking.h"
#include "corelib/VTString.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/system/Com.h"
#include "platform/wmi/WmiQuery.h"

#include <json-c/json.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>
#include <system_error>
#include <thread>

// What one run shares between the ping's reader and the output thread.
struct ConnectionCheck::RunState {
    // Guards the output text, which the ping's reader fills while the output thread copies or
    // empties it.
    std::mutex mutex;
    std::string output;
    std::string errorOutput;
    // Starting at kLocalCycles sends the first measured cycle to the back end at once, rather than
    // after a round of local ratings.
    int cycle = kLocalCycles;
    double score = 0;
    // The ping ended, by itself or by being stopped.
    std::atomic<bool> pingEnded{false};
};

namespace {

// Takes over the caller's reference and releases it. The written text belongs to the object, so it
// is copied before the release. A null object gives an empty string, which callers treat as
// failure.
std::string jsonText(json_object* object)
{
    std::string text;
    if (object) {
        if (const char* written = json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN))
            text = written;
        json_object_put(object);
    }
    return text;
}

// Fixed notation for the log: 0.5 becomes 0.500000. Text longer than the buffer would be cut off,
// not overrun it.
std::string sixDecimals(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

} // namespace

std::string ConnectionCheck::pingCommandLine(int32_t timeoutSeconds, const std::string& target)
{
    // Multiplied in 64 bits and then clamped, so large settings cannot overflow: 5 s gives 5000,
    // while 3000000 s would be 3000000000 ms and becomes 2147483647.
    const int64_t milliseconds = static_cast<int64_t>(timeoutSeconds) * 1000;
    const int64_t clamped = std::clamp<int64_t>(milliseconds, std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max());
    // With -t the ping goes on until it is stopped, which is why run() normally lasts as long as
    // the check is wanted.
    return "ping -t -w " + std::to_string(clamped) + " " + target;
}

bool ConnectionCheck::isLeftoverPing(const std::string& image, const std::string& commandLine)
{
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name is
    // kept whole.
    std::string name = image.substr(image.find_last_of("\\/") + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "ping.exe")
        return false;
    size_t at = 0;
    while (at < commandLine.size()) {
        const size_t start = commandLine.find_first_not_of(" \t\"", at);
        if (start == std::string::npos)
            break;
        const size_t end = std::min(commandLine.find_first_of(" \t\"", start), commandLine.size());
        const std::string word = commandLine.substr(start, end - start);
        if (word == kTarget || word == "203.0.113.1")
            return true;
        at = end;
    }
    return false;
}

// Looks through the process list for pings to this check's targets and ends them. Each failure on
// the way is logged and not reported to the caller.
void ConnectionCheck::endLeftoverPings()
{
    using kyv::platform::WmiQuery;
    const int32_t com = VTString::initializeCom();
    int32_t status = WmiQuery::createLocator();
    if (status != WmiQuery::kOk) {
        KYV_LOG(LOG_WARN, "CoCreateInstance failed when looking for ping.exe: " + VTString::hresultToHexString(status));
    } else if (WmiQuery::connect("ROOT\\CIMV2") != WmiQuery::kOk) {
        KYV_LOG(LOG_WARN, "Unable to connect to ROOT\\CIMV2 to get process list to check for ping.exe");
    } else {
        std::vector<WmiQuery::Row> rows;
        status = WmiQuery::query("ROOT\\CIMV2", "SELECT ProcessId,CommandLine,ExecutablePath FROM Win32_Process", rows);
        if (status != WmiQuery::kOk)
            KYV_LOG(LOG_WARN, "Unable to query for process list to check for ping.exe error: " + VTString::hresultToHexString(status));
        for (const WmiQuery::Row& row : rows) {
            // A column that is absent from the row and one without a value both come out as
            // nullopt, so one test below covers the two cases.
            auto value = [&row](const char* name) {
                auto found = row.find(name);
                return found == row.end() ? std::nullopt : found->second;
            };
            const auto id = value("ProcessId");
            const auto commandLine = value("CommandLine");
            const auto image = value("ExecutablePath");
            // Windows can withhold the command line or path of a process; without both there is no
            // telling whose ping it is, so such rows are left alone.
            if (!id || *id == "0" || !commandLine || !image ||
                !isLeftoverPing(*image, *commandLine))
                continue;
            KYV_LOG(LOG_DEBUG, "Found ping command with pid: " + *id + ", commandLine: " + *commandLine + " terminating");
            kyv::platform::Process::open(static_cast<uint32_t>(std::stoul(*id))).terminate(1);
        }
    }
    // A negative status means that COM was not initialised here, so there is nothing to undo. Each
    // successful initialisation needs exactly one matching call.
    if (com >= 0)
        kyv::platform::Com::uninitialize();
}

// Builds the JSON text for the back end, with the processor load under host_total. Each value
// added belongs to the record from then on, so the single release in jsonText() frees them all. An
// empty string means the record could not be built.
std::string ConnectionCheck::statisticsRecord(const std::string& clientIp, const std::string& hostIp, int latency,
                                              double jitter, int loss, double cpu)
{
    json_object* record = json_object_new_object();
    if (!record)
        return {};
    json_object_object_add(record, "client_ip", json_object_new_string(clientIp.c_str()));
    json_object_object_add(record, "host_ip", json_object_new_string(hostIp.c_str()));
    json_object_object_add(record, "latency", json_object_new_int(latency));
    json_object_object_add(record, "jitter", json_object_new_double(jitter));
    json_object_object_add(record, "packet_loss", json_object_new_int(loss));
    json_object_object_add(record, "host_total", json_object_new_double(cpu));
    return jsonText(record);
}

std::string ConnectionCheck::qualityText(const std::string& text, const std::string& color)
{
    json_object* quality = json_object_new_object();
    if (!quality)
        return {};
    json_object_object_add(quality, "text", json_object_new_string(text.c_str()));
    json_object_object_add(quality, "color", json_object_new_string(color.c_str()));
    return jsonText(quality);
}

void ConnectionCheck::run(const std::string& target, const std::string& closestServer)
{
    // Set before the thread starts, because statisticsExchange() reads it there.
    m_closestServer = closestServer;
    KYV_LOG(LOG_DEBUG, "checkConnection: Checking current connection to " + target + " with host_ip " + closestServer);
    RunState state;
    std::thread reader;
    // If the thread cannot be created the ping still runs, but nothing reads its output: no health
    // checks and no quality for this run.
    try {
        reader = std::thread([this, &state] { outputThread(state); });
    } catch (const std::system_error& error) {
        KYV_LOG(LOG_WARN, "checkConnection: system_error exception from process ping output thread creation, code:" + std::to_string(error.code().value()) + " meaning: " + error.what());
    }
    m_hooks.runPing(pingCommandLine(m_policy.icmpHealthCheckTimeoutSeconds, target), state.output, state.errorOutput,
                    state.mutex);
    // A ping that ended by itself would leave the output thread waiting for
    // a stop that may never come, and the ICMP health check silently off.
    if (!m_members.stop && !m_hooks.exiting())
        KYV_LOG(LOG_WARN, "checkConnection: ping ended by itself, ending this check run");
    // Must come before the join: the output thread may have no other reason to end, and the join
    // would then wait forever.
    state.pingEnded = true;
    if (m_hooks.pingEnded)
        m_hooks.pingEnded();
    KYV_LOG(LOG_DEBUG, "checkConnection: joining processOutputThread");
    // The thread holds a reference to state, a local of this function, so it has to be finished
    // before the return.
    if (reader.joinable())
        reader.join();
}

void ConnectionCheck::outputThread(RunState& state)
{
    KYV_LOG(LOG_TRACE, "checkConnection: processOutputThread: start");
    // Lives outside the cycle so that a row of time-outs reaching from one cycle into the next is
    // still counted as one.
    int timeoutCount = 0;
    while (runCycle(state, timeoutCount)) {
    }
}

// One cycle of ten counted seconds; false when the output thread is to end.
bool ConnectionCheck::runCycle(RunState& state, int& timeoutCount)
{
    // Also handed to sleepSecond(), and tested again after each sleep and before the results are
    // used.
    auto ended = [this, &state] { return m_hooks.exiting() || m_members.stop || state.pingEnded; };
    if (m_hooks.exiting())
        return false;
    // The count moves on only at the foot of the loop. With the ICMP check on, seconds without a
    // connection are left out, so 3 of them stretch a cycle to 13 seconds.
    for (int counted = 0; counted < kSecondsPerCycle;) {
        m_hooks.sleepSecond(ended);
        if (ended())
            return false;
        const bool connected = m_hooks.connected();
        // Time-outs seen while reconnecting say nothing about the new connection, so the text and
        // the count both start afresh. The text is swapped out under the lock and logged after it,
        // which keeps the ping's reader from waiting on the log.
        if (m_policy.icmpHealthCheck && !connected) {
            std::string discarded;
            {
                std::lock_guard lock(state.mutex);
                discarded.swap(state.output);
            }
            if (!discarded.empty())
                KYV_LOG(LOG_DEBUG, "checkConnection: discarding " + discarded + "and resetting counts, we are reconnecting");
            timeoutCount = 0;
            continue;
        }
        if (m_policy.icmpHealthCheck && m_hooks.countTimeouts()) {
            KYV_LOG(LOG_TRACE, "Checking ping output for timeout");
            // A copy, because the text must stay in the buffer for the statistics at the end of
            // the cycle.
            std::string copy;
            {
                std::lock_guard lock(state.mutex);
                copy = state.output;
            }
            if (VTNetworking::checkPingOutputForTimeout(copy, m_policy.icmpHealthCheckFailCount, timeoutCount,
                                                        m_policy.icmpHealthCheckTimeoutSeconds)) {
                // icmpFailure() answers true, so this ends the output thread; run() returns once
                // the ping has ended as well.
                return !icmpFailure();
            }
            m_members.healthCheckPingTimeout = false;
        }
        ++counted;
    }
    KYV_LOG(LOG_TRACE, "checkConnection: processOutputThread: done sleeping");
    // Runs once a cycle, before the output is taken, so what the ping writes meanwhile still
    // belongs to this cycle.
    if (m_policy.httpHealthCheck != 0)
        m_hooks.httpHealthChecks();

    KYV_LOG(LOG_TRACE, "checkConnection: processOutputThread: getting last output");
    std::string output;
    {
        std::lock_guard lock(state.mutex);
        // The swap empties the buffer, so the next cycle measures just its own output.
        output.swap(state.output);
    }
    // The value -1 marks a figure that was not found. Mind the argument order below: jitter, loss,
    // latency, unlike that of ConnectionQuality::rate().
    int latency = -1;
    double jitter = -1.0;
    int loss = -1;
    VTNetworking::getPingLatency(output, jitter, loss, latency);
    if (loss == -1) {
        KYV_LOG(LOG_WARN, "checkConnection: Invalid percent lost, trying again next time");
        // Leaves before the cycle number moves on, so a due exchange with the back end is put off
        // to the next usable cycle, not lost.
        return true;
    }
    if (jitter == -1.0) {
        KYV_LOG(LOG_WARN, "checkConnection: Invalid jitter, trying again next time");
        return true;
    }
    // A stop may have come during the HTTP checks or the parsing; nothing should be sent or shown
    // after it.
    if (ended())
        return false;
    const double cpu = m_hooks.cpuUsage();

    // If kLocalCycles were 5, numbers 0 to 4 would be rated locally and number 5 by the back end,
    // which makes one exchange in every six measured cycles.
    const int cycle = state.cycle++;
    if (cycle < kLocalCycles) {
        const ConnectionQuality quality = ConnectionQuality::rate(latency, jitter, loss);
        state.score = quality.score;
        KYV_LOG(LOG_DEBUG, "checkConnection: skipping connection stats api call, calculating ourselves: " + sixDecimals(quality.score));
        m_members.qualityText = quality.text;
        m_members.qualityColor = quality.color;
    } else {
        // Reset before the exchange, so a failed one is not retried until another round of local
        // cycles is over. Nothing is sent to the GUI in that case.
        state.cycle = 0;
        if (!statisticsExchange(latency, jitter, loss, cpu))
            return true;
    }
    if (m_policy.showQuality) {
        KYV_LOG(LOG_DEBUG, "checkConnection: Sending quality to gui Text: " + m_members.qualityText + " color: " + m_members.qualityColor);
        const std::string text = qualityText(m_members.qualityText, m_members.qualityColor);
        if (!text.empty())
            m_hooks.notifyQuality(text);
        else
            KYV_LOG(LOG_WARN, "checkConnection: Unable to construct words to send to gui for quality");
    }
    return true;
}

// The ICMP health check failed; true when the output thread is to end.
bool ConnectionCheck::icmpFailure()
{
    m_members.healthCheckPingTimeout = true;
    // The routes are logged before the reconnect, which may change them, to show the state in
    // which the pings failed.
    const std::string routes = m_hooks.runCommand("route print");
    if (routes.find("critical failure, please restart application") != std::string::npos)
        KYV_LOG(LOG_WARN, "checkConnection: Failed to get routes. Moving on.");
    else
        KYV_LOG(LOG_INFO, "checkConnection: Before ping timeout disconnect routes: " + routes);
    KYV_LOG(LOG_ERROR, "checkConnection: HealthCheck Failed: Pinging server timed out " + std::to_string(m_policy.icmpHealthCheckFailCount.load()) + " or more times in a row, reconnecting because icmpHealthCheck is not 0");
    m_members.lastReconnectTime = m_hooks.now();
    // Asked again because the connection may have dropped while the route command ran. The
    // reconnect time above is recorded either way.
    if (m_hooks.connected())
        m_hooks.reconnect();
    return true;
}

// True when the answer gave a quality.
bool ConnectionCheck::statisticsExchange(int latency, double jitter, int loss, double cpu)
{
    // An unknown address is refreshed once and read again; whatever comes back then goes into the
    // record, even if it is still empty.
    std::string clientIp = m_hooks.publicAddress();
    if (clientIp.empty() || clientIp == "0.0.0.0") {
        m_hooks.updatePublicAddress();
        clientIp = m_hooks.publicAddress();
    }
    const std::string record = statisticsRecord(clientIp, m_closestServer, latency, jitter, loss, cpu);
    if (record.empty()) {
        KYV_LOG(LOG_WARN, "checkConnection: Resulting json performance object is empty");
        return false;
    }
    KYV_LOG(LOG_DEBUG, "Sending statistics: " + record);
    std::string answer;
    if (m_hooks.agentLinkEnabled()) {
        KYVLogger::logDdosEvent("statistics", "call kyvagentv2", "NA");
        // Starting at 0 makes a call that sets no status count as failed, since just 200 to 299
        // pass.
        uint32_t status = 0;
        answer = m_hooks.postToAgent(record, status);
        if (status < 200 || status > 299) {
            KYV_LOG(LOG_ERROR, "checkConnection: kyvagentv2 bad return code: " + std::to_string(status));
            KYV_LOG(LOG_ERROR, "checkConnection: kyvagentv2 bad return resp: " + answer);
            KYVLogger::logDdosEvent("statistics", "call kyvagentv2", "FAIL");
            // Cleared so that the body of an error reply is not parsed as a quality; the empty
            // test below then handles both routes alike.
            answer.clear();
        } else {
            KYVLogger::logDdosEvent("statistics", "call kyvagentv2", "SUCCESS");
        }
    } else {
        KYVLogger::logDdosEvent("statistics", "call tavrin", "NA");
        answer = m_hooks.postDirect(record);
        if (answer.empty())
            KYVLogger::logDdosEvent("statistics", "call tavrin", "FAIL");
    }
    if (answer.empty()) {
        KYV_LOG(LOG_WARN, "checkConnection: Response from server post results is empty");
        return false;
    }
    json_object* parsed = json_tokener_parse(answer.c_str());
    // Valid JSON such as a number or an array is refused too, as the fields below need an object.
    // It must still be released, unlike a null result.
    if (!parsed || !json_object_is_type(parsed, json_type_object)) {
        if (parsed)
            json_object_put(parsed);
        KYV_LOG(LOG_WARN, "checkConnection: Unable to parse connection statistics response: " + answer);
        return false;
    }
    // The members are written only once the answer has parsed, so a failed exchange leaves the
    // last quality in place. Both fields are read before the object is released.
    m_members.qualityText = KYVJSON::getString(parsed, "text");
    m_members.qualityColor = KYVJSON::getString(parsed, "color");
    json_object_put(parsed);
    return true;
}
