#include "core/sync/CertificateJob.h"

#include "common/LogExcerpt.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "corelib/Base64.h"
#include "core/sync/Certificates.h"
#include "core/sync/JobTiming.h"
#include "core/sync/VerificationState.h"
#include "core/sync/heartbeat.h"
#include "corelib/KYVAPIs.h"
#include "corelib/VTCurl.h"
#include "corelib/VTNetworking.h"
#include "corelib/VTSettings.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

constexpr const char* kCategory = "certificate";
constexpr const char* kMarker = "BEGIN CERTIFICATE";
// Seconds waited after a failed attempt, by attempt index (plus the jitter).
constexpr int64_t kWaits[8] = {0, 1, 2, 4, 8, 8, 8, 60};
constexpr uint32_t kLastAttempt = 7;

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

} // namespace

CertificateJob::CertificateJob(JobEnvironment environment, Hooks hooks)
    : m_env(std::move(environment)), m_hooks(std::move(hooks)), m_caFingerprint(VTSettings::getSetting("injf"))
{
    if (!m_hooks.addRemoveCA)
        m_hooks.addRemoveCA = [](const std::string& certificate, const std::string& fingerprint, bool add) {
            return Certificates::addRemoveCA(certificate, fingerprint, add);
        };
}

bool CertificateJob::isOneCaCertificate(const std::string& text)
{
    if (occurrences(text, kMarker) != 1)
        return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                            X509_free);
    if (!certificate)
        return false;
    // Basic constraints CA:TRUE; a version 1 certificate without them is no authority.
    const uint32_t flags = X509_get_extension_flags(certificate.get());
    return (flags & EXFLAG_BCONS) && (flags & EXFLAG_CA);
}

void CertificateJob::run()
{
    while (runOnce()) {
    }
    m_env.trigger(Certificate).set(0);
}

bool CertificateJob::endIfExiting()
{
    if (!isExiting())
        return false;
    m_env.trigger(Certificate).set(0);
    return true;
}

bool CertificateJob::runOnce()
{
    Conditional& trigger = m_env.trigger(Certificate);
    trigger.waitUntil(100, 1);
    if (isExiting())
        return false;
    const std::string udid = m_env.udid();
    if (udid.empty() || !m_env.initialized() || m_env.verification->isFailed()) {
        if (m_preconditionFailures++ % 20 == 0)
            KYV_LOG(LOG_DEBUG, "getCertificate: precondition failure");
        JobTiming::restAfterPreconditionFailure(m_preconditionFailures, 20);
        return !isExiting();
    }
    KYV_LOG(LOG_DEBUG, "getCertificate: >>>> Fetching certificate");
    if (endIfExiting())
        return false;
    const Outcome outcome = VTSettings::isKyvAgentV2Enabled() ? agentPath(udid) : directPath();
    if (outcome.ended)
        return false;
    evaluate(outcome);
    return !isExiting();
}

CertificateJob::Outcome CertificateJob::agentPath(const std::string& udid)
{
    Outcome outcome;
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "NA");
    const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
    uint32_t status = 0;
    const std::string reply = m_env.client->getKyvAgentV2Response(udid, port, "certificate", "",
                                                                  m_env.takeRefreshCache(Certificate), status);
    if (status < 200 || status > 299) {
        outcome.answered = false;
        KYV_LOG(LOG_ERROR, "getCertficate: kyvagentv2 bad return code: " + std::to_string(status));
        KYV_LOG(LOG_ERROR, "getCertficate: kyvagentv2 bad return resp: " + logExcerpt(reply));
        KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
        return outcome;
    }
    if (reply.find(kMarker) != std::string::npos) {
        outcome.found = true;
        m_reply = reply;
    }
    KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "SUCCESS");
    KYV_LOG(LOG_DEBUG, "getCertificate: kyvagentV2 returned: " + logExcerpt(replaceAll(reply, "\n", "")));
    return outcome;
}

CertificateJob::Outcome CertificateJob::directPath()
{
    Outcome outcome;
    if (m_env.refreshDevSettings)
        m_env.refreshDevSettings();
    const bool testMode = m_hooks.testMode && m_hooks.testMode();
    if (testMode) {
        KYV_LOG(LOG_INFO, "certificatePath file doesn't exist, reading from certificate api");
        if (endIfExiting()) {
            outcome.ended = true;
            return outcome;
        }
    }
    const int64_t jitter = JobTiming::jitter();
    KYV_LOG(LOG_DEBUG, std::string("Pulling certificate data from api url: ") + kUrl);
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
    ApiRequest request(kUrl, Untracked);
    if (testMode && m_hooks.cannedReply)
        request.setResponseFile(m_hooks.cannedReply());
    request.setTimeoutMs(KYVAPIs::kTimeoutTable[m_attempt]);
    ApiResponse reply = m_env.client->getResponse(request);
    while (!reply.isSuccess() && reply.getCode() != 403) {
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        if (endIfExiting()) {
            outcome.ended = true;
            return outcome;
        }
        if (m_hooks.connectingOrPaused && m_hooks.connectingOrPaused()) {
            if (m_hooks.checkIPSecAdapter)
                m_hooks.checkIPSecAdapter();
            if (m_hooks.removeBadRoutes)
                m_hooks.removeBadRoutes();
        }
        const int64_t wait = jitter + kWaits[m_attempt];
        KYV_LOG(LOG_WARN, "Fetch certificate api failed, http response code: " + std::to_string(reply.getCode()) + " trying again in " + std::to_string(wait) + " seconds. Timeout:" + std::to_string(KYVAPIs::kTimeoutTable[m_attempt]));
        const bool retryNow = KYVAPIs::waitForRetryNow(
            Certificate, std::chrono::seconds(wait), m_env.retryNow,
            [] { return isExiting(); }, std::chrono::milliseconds(500));
        if (retryNow)
            m_attempt = 0;
        else if (m_attempt < kLastAttempt)
            ++m_attempt;
        if (endIfExiting()) {
            outcome.ended = true;
            return outcome;
        }
        KYV_LOG(LOG_DEBUG, std::string("Pulling certificate data from api url: ") + kUrl);
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
        ApiRequest again(kUrl, Untracked);
        again.setTimeoutMs(KYVAPIs::kTimeoutTable[m_attempt]);
        reply = m_env.client->getResponse(again);
        KYV_LOG(LOG_DEBUG, "Fetch certificate api http response code: " + reply.toString());
    }
    if (reply.isSuccess() && reply.getBody().find(kMarker) != std::string::npos) {
        outcome.found = true;
        m_reply = reply.getBody();
        KYV_LOG(LOG_DEBUG, "<<<< Got certificate response " + replaceAll(reply.toString(), "\n", ""));
    }
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "SUCCESS");
    return outcome;
}

void CertificateJob::evaluate(const Outcome& outcome)
{
    Conditional& trigger = m_env.trigger(Certificate);
    if (m_env.verification->isFailed()) {
        trigger.set(0);
        return;
    }
    bool found = outcome.found;
    bool answered = outcome.answered;
    // A reply that names a certificate but is not one CA certificate could
    // make the machine trust anything: it changes nothing.
    if (found && !isOneCaCertificate(m_reply)) {
        KYV_LOG(LOG_ERROR, "getCertificate: reply is not exactly one CA certificate, not installing it");
        found = false;
        answered = false;
    }
    m_env.client->setNoRevoke(found);
    if (found) {
        if (endIfExiting())
            return;
        m_caCertificate = m_reply;
        KYV_LOG(LOG_WARN, "got valid certificate response, injecting as ca cert");
        m_caFingerprint = Certificates::sha1Fingerprint(m_caCertificate);
        KYV_LOG(LOG_INFO, "Fingerprint is " + m_caFingerprint);
        if (m_hooks.addRemoveCA(m_caCertificate, m_caFingerprint, true))
            KYV_LOG(LOG_DEBUG, "Successfully added ca to system and firefox stores");
        VTSettings::saveSetting("injf", m_caFingerprint);
    } else if (answered) {
        KYV_LOG(LOG_DEBUG, "No certificate in response, removing ca if previously added");
        if (!m_caFingerprint.empty()) {
            if (m_hooks.addRemoveCA(m_caCertificate, m_caFingerprint, false)) {
                KYV_LOG(LOG_DEBUG, "Successfully removed ca from system and firefox stores");
                VTSettings::deleteSetting("injf");
                m_caCertificate.clear();
                m_caFingerprint.clear();
            } else {
                KYV_LOG(LOG_WARN, "Failure removing CA from system and firefox stores");
            }
        }
    }
    m_reply.clear();
    m_attempt = 0;
    trigger.updateTime();
    trigger.set(0);
}

void VTServer::getCertificate()
{
    CertificateJob::Hooks hooks;
    hooks.testMode = [this] { return m_devOverrides.testMode(); };
    hooks.cannedReply = [this] { return m_devOverrides.cannedPaths().certificatePath; };
    hooks.connectingOrPaused = [this] { return m_phaseMachine.isConnectingOrPaused(); };
    hooks.checkIPSecAdapter = [this] { checkIpsecAdapterCallback(*this); };
    hooks.removeBadRoutes = [] { VTNetworking::removeBadTestNetRoutes(); };
    CertificateJob(jobEnvironment(), std::move(hooks)).run();
}
