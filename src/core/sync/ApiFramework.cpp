// What every back-end job shares on the server: the call wrappers, the
// verification state, the agent call for other components and the CPU
// sample of the connection statistics.
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/sync/ExponentialBackoff.h"
#include "core/sync/JobTiming.h"
#include "core/sync/ReauthTimer.h"
#include "core/sync/heartbeat.h"
#include "core/vpn/VTVPNConn.h"
#include "corelib/VTCurl.h"
#include "corelib/VTNetworking.h"
#include "corelib/VTSettings.h"
#include "platform/system/SystemInfo.h"

// Builds the shared services, each fed with lambdas that call back into this server. m_curl must
// exist first, since BackendCalls keeps a reference to it. The lambdas capture this, so no service
// may outlive the server, and jobEnvironment() copies raw pointers to two of the services, so it
// has to run after this method.
void VTServer::buildJobServices()
{
    BackendCalls::Hooks calls;
    calls.notify = [this](int code, int64_t value, const char* text) { notifyGUI(code, value, text); };
    calls.startupOrConnecting = [this] { return isStartupOrConnecting(); };
    calls.connectingOrPaused = [this] { return isConnectingOrPaused(); };
    calls.verifyDns = [this] { verifyDNSSettings(); };
    calls.checkIPSecAdapter = [this] { checkIpsecAdapterCallback(*this); };
    calls.removeBadRoutes = [] { VTNetworking::removeBadTestNetRoutes(); };
    calls.retryNow = [this](ApiId id) { return takeRetryNowFlag(id); };
    calls.refreshDevSettings = [this] { updateDevSettings(); };
    m_backendCalls = std::make_unique<BackendCalls>(*m_curl, std::move(calls));

    VerificationState::Hooks verification;
    verification.notify = [this](int code, int64_t value) { notifyGUI(code, value, nullptr); };
    verification.setPaused = [this] { m_phaseMachine.setPaused(); };
    verification.setConnecting = [this] { m_phaseMachine.setConnecting(); };
    verification.pauseReason = [this] { return pauseReason(); };
    verification.enableUI = [] { VTSettings::saveSetting("disableUI", "0"); };
    verification.stateChanged = [this] { m_stateChanged = true; };
    m_verification = std::make_unique<VerificationState>(m_verifyFailed, std::move(verification));

    InterfaceParams::Hooks params;
    params.defaultGateway = [] {
        int ifIndex = 0;
        return VTNetworking::getDefaultGateway(ifIndex);
    };
    params.lookupMac = [this](const std::string& gateway) { return lookupGatewayMac(gateway); };
    // The address replaces the one in memory either way, but only a found one is saved and
    // announced, so a failed lookup leaves the saved setting as it was. The inner block releases
    // the mutex before the setting is written and the front end is told.
    params.storeMac = [this](const std::string& mac, bool found) {
        {
            std::lock_guard lock(m_gatewayMacMutex);
            m_gatewayMac = mac;
        }
        if (!found)
            return;
        VTSettings::saveSetting("gatewayMac", mac);
        notifyGUI(14, 0, mac.c_str());
    };
    params.connectedAdapters = [] { return KYVAdapters::getConnectedAdapters(false); };
    params.adaptersToJson = [](const KYVAdapters::AdapterList& adapters) { return KYVAdapters::adaptersToJson(adapters); };
    params.fetch = [this](const std::string& url, int32_t timeoutMs, std::string& body) {
        // Starts at 0 so that a request which never sets a status counts as a failure; body is
        // overwritten in either case.
        int32_t status = 0;
        body = m_curl->getNormalResponse(url, timeoutMs, status);
        return status >= 200 && status <= 299;
    };
    params.echoUrls = {KYV_IP_ECHO_URL, KYV_IP_ECHO_FALLBACK_URL};
    params.rawValues = [] { return VTSettings::getSetting("rawFormValues") == "1"; };
    m_interfaceParams = std::make_unique<InterfaceParams>(std::move(params));

    ReauthTimer::Hooks reauth;
    reauth.ssoEnabled = [this] { return m_ssoEnabled.load(); };
    reauth.ssoExpiry = [this] { return m_ssoExpiry.load(); };
    reauth.connecting = [this] { return m_phaseMachine.getPhase() == Connecting; };
    reauth.requestMfa = [this] { return notifyGUIFields(notifyMfaRequested, {}); };
    m_reauthTimer = ReauthTimer::create(m_strand, std::move(reauth));
}

std::string VTServer::getInterfaceParams(bool gatewayOnly)
{
    return m_interfaceParams->build(gatewayOnly);
}

bool VTServer::updateNetworkIP()
{
    return m_interfaceParams->updateNetworkIP();
}

// The first flag that holds gives the text, so with both m_userStopped and m_startPaused set the
// user's pause is reported. Null means that none of these flags asks for a pause. The texts are
// literals, so the pointer stays valid for the caller.
const char* VTServer::pauseReason()
{
    if (m_userStopped)
        return "Staying paused because user paused";
    if (m_pauseConnection)
        return "Staying paused because pauseConnection was set";
    if (m_startPaused)
        return "Staying paused because startPaused is set by identity api";
    if (m_pauseUntilRestart)
        return "Staying paused because user asked to pause until restart";
    return nullptr;
}

// The pointers are borrowed and the lambdas capture this, so a job holding the environment must
// end before the server does. ApiJob uses verification and backend without a null check, which is
// why buildJobServices() has to come first.
JobEnvironment VTServer::jobEnvironment()
{
    JobEnvironment env;
    // The return type has to be spelled out: a deduced one would drop the reference and ask for a
    // copy of the Conditional.
    env.trigger = [this](ApiId id) -> Conditional& { return trigger(id); };
    env.udid = [this] { return getUDID(); };
    env.initialized = [this] { return isInitialized(); };
    env.verification = m_verification.get();
    env.backend = m_backendCalls.get();
    env.client = m_curl.get();
    env.takeRefreshCache = [this](ApiId id) { return takeRefreshCache(id); };
    env.raiseRefreshCache = [this](ApiId id) {
        if (id >= 0 && id < kApiCount)
            m_refreshCache[static_cast<size_t>(id)] = true;
    };
    env.afterServerError = [] { sleepAMinuteOrTwo(); };
    env.refreshDevSettings = [this] { updateDevSettings(); };
    env.retryNow = [this](ApiId id) { return takeRetryNowFlag(id); };
    return env;
}

ApiResponse VTServer::getApiResponse(const ApiRequest& request, bool repairNetwork, bool requireBody)
{
    return m_backendCalls->getApiResponse(request, repairNetwork, requireBody);
}

ApiResponse VTServer::postApiResponse(const ApiRequest& request, bool requireBody, bool retry)
{
    return m_backendCalls->postApiResponse(request, requireBody, retry);
}

ApiResponse VTServer::postWithRetry(const ApiRequest& request, bool requireBody, VTCurl& client, bool notifyFrontEnd,
                                    bool interruptible, bool retry)
{
    return m_backendCalls->postWithRetry(request, requireBody, client, notifyFrontEnd, interruptible, retry);
}

int VTServer::exponentialBackoff(int power, int base, int cap)
{
    // The leading :: picks the free function; without it the member would call itself without end.
    return ::exponentialBackoff(power, base, cap);
}

void VTServer::verifyNotActive()
{
    m_verification->verifyNotActive();
}

void VTServer::verifyActive()
{
    m_verification->verifyActive();
}

// Reads and lowers the flag in one step under the mutex, so one raise is taken by one caller: the
// first call returns true, the next false until it is raised again. An id outside the table reads
// as not raised.
bool VTServer::takeRetryNowFlag(ApiId id)
{
    if (id < 0 || id >= kApiCount)
        return false;
    std::lock_guard lock(m_retryNowMutex);
    return std::exchange(m_retryNow[static_cast<size_t>(id)], false);
}

bool takeRetryNowFlag(ApiId id)
{
    return VTServer::instance()->takeRetryNowFlag(id);
}

bool VTServer::takeRefreshCache(ApiId id)
{
    if (id < 0 || id >= kApiCount)
        return false;
    // exchange() does the reading and lowering as one operation, so a request raised in between is
    // not lost.
    return m_refreshCache[static_cast<size_t>(id)].exchange(false);
}

std::string VTServer::getKyvAgentV2Response(const std::string& route, const std::string& body, std::string& reply,
                                            uint32_t& status)
{
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    // The fixed true stands where ApiJob passes takeRefreshCache(), so these calls ask for a
    // refresh each time and leave the per-API flags alone. The text goes back both in reply and as
    // the return value; the outcome is told by status.
    reply = m_curl->getKyvAgentV2Response(getUDID(), port, route, body, true, status);
    return reply;
}

// Leaves its result in m_cpuUsage. When the processor times cannot be read, the earlier figure
// stays in place.
void VTServer::getCpuUsage()
{
    const auto times = kyv::platform::SystemInfo::processorTimes();
    if (!times) {
        KYV_LOG(LOG_WARN, "Cpu usage: the processor times cannot be read");
        return;
    }
    m_cpuUsage = m_cpu.update(times->idle, times->kernel, times->user);
}
