/*
 * Watches the signed-in sessions and reports the users when the list differs from the last
 * accepted one. Each cycle of runOnce() checks the preconditions, builds the list as JSON text in
 * usersReport(), compares it with m_lastAccepted, and on a difference notifies the front end,
 * calls send() and triggers the identity job before it pauses. The text itself serves as the
 * memory of what was sent, so it must come out the same for the same users. Two maps kept between
 * cycles spare repeated UPN lookups.
 */
#include "core/sync/UsersJob.h"

#include "common/LogExcerpt.h"
#include "common/CommandSocketProtocol.h"
#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"
#include "core/sync/BackendCalls.h"
#include "core/sync/JobTiming.h"
#include "core/sync/VerificationState.h"
#include "core/sync/heartbeat.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"
#include "platform/system/SessionTable.h"

#include <json-c/json.h>

#include <algorithm>
#include <cerrno>

namespace {

using kyv::platform::SessionTable;

constexpr const char* kCategory = "users";

} // namespace

UsersJob::UsersJob(JobEnvironment environment, Hooks hooks) : m_env(std::move(environment)), m_hooks(std::move(hooks)) { }

void UsersJob::run()
{
    // A stop raised before the first cycle ends the job here, without the precondition log line
    // and rest that runOnce() would go through.
    if (m_hooks.stop())
        return;
    while (runOnce()) {
    }
}

// Two separate reasons end the thread: the process is exiting, or only this job is being stopped.
bool UsersJob::ended()
{
    return isExiting() || m_hooks.stop();
}

bool UsersJob::runOnce()
{
    if (m_env.udid().empty() || !m_env.initialized() || m_env.verification->isFailed() || m_hooks.stop()) {
        // The count is tested before it is raised, so the line is logged at the first failure and
        // then once in 1200.
        if (m_preconditionFailures++ % 1200 == 0)
            KYV_LOG(LOG_DEBUG, "currentUsers: precondition failure");
        JobTiming::restAfterPreconditionFailure(m_preconditionFailures, 1200);
        return !ended();
    }
    if (isExiting()) {
        KYV_LOG(LOG_DEBUG, "currentUsers: Shutdown has been called");
        return false;
    }
    const std::string report = usersReport();
    // On exit usersReport() breaks off its scan, so the list may be short; it must not be compared
    // or sent.
    if (ended())
        return false;
    // m_lastAccepted starts empty while a report without users is "[]", so the first cycle sends
    // even when nobody is signed in.
    if (report != m_lastAccepted) {
        json_object* parsed = json_tokener_parse(report.c_str());
        const bool several = parsed && json_object_array_length(parsed) > 1;
        json_object_put(parsed);
        KYV_LOG(LOG_DEBUG, several ? "currentUsers: Telling gui there are multiple users" : "currentUsers: Telling gui there are not multiple users");
        // Told before the send and whatever its outcome. While a report is not accepted, the next
        // cycle finds the same difference and tells the front end again.
        m_hooks.notify(notifyMultipleUsers, several ? 1 : 0);
        KYV_LOG(LOG_DEBUG, "currentUsers: >>>> Fetching API users");
        KYV_LOG(LOG_DEBUG, "currentUsers: Sending users json data: " + report);
        // After a server error the cycle ends without the identity refresh and without pause();
        // send() has already called afterServerError().
        if (!send(report))
            return !ended();
        // The signed-in user decides the identity.
        m_env.raiseRefreshCache(Identity);
        // Set after the refresh flag, so that a job woken by this trigger finds the flag already
        // raised.
        m_env.trigger(Identity).set(1);
    }
    return pause();
}

bool UsersJob::pause()
{
    if (ended())
        return false;
    // stopWake is null by default and is dereferenced here, so it must be set before the job runs.
    // The wait can end early, hence the second look at ended().
    JobTiming::sleepUnless(*m_hooks.stopWake, m_hooks.pause, m_hooks.stop);
    return !ended();
}

std::string UsersJob::upnOf(const std::string& user, const std::string& domain)
{
    if (const auto account = m_accounts.find(user); account != m_accounts.end()) {
        const auto identity = m_identities.find(account->second);
        return identity == m_identities.end() ? std::string() : identity->second;
    }
    // These cases are not remembered, so a user whose domain was empty is looked up once a later
    // session supplies it.
    if (user.find('@') != std::string::npos || domain.empty())
        return {};
    const std::string account = domain + "\\" + user;
    std::string upn;
    if (const auto identity = m_identities.find(account); identity != m_identities.end()) {
        upn = identity->second;
        KYV_LOG(LOG_DEBUG, "currentUsers: reusing samName resolution " + upn + " for " + user);
    } else {
        upn = m_hooks.identityName(domain, user);
        if (!upn.empty()) {
            KYV_LOG(LOG_DEBUG, "currentUsers: found upn name for: " + account + " " + upn);
            m_identities[account] = upn;
        } else {
            KYV_LOG(LOG_DEBUG, "currentUsers: failed to find upn name for: " + account + " errno:" + std::to_string(errno));
        }
    }
    m_accounts[user] = account;
    return upn;
}

std::string UsersJob::usersReport()
{
    if (const std::string domain = SessionTable::primaryDomainDns(); !domain.empty())
        KYV_LOG(LOG_DEBUG, "currentUsers: DomainNameDns is " + domain);
    std::vector<std::pair<std::string, std::string>> users;
    for (const SessionTable::Session& session : SessionTable::sessions()) {
        if (isExiting())
            break;
        // A disconnected session counts too, since its user is still signed in.
        const bool signedIn = session.state == SessionTable::kActive || session.state == SessionTable::kConnected || session.state == SessionTable::kDisconnected;
        // One entry per user name: somebody with two sessions is listed once and does not look
        // like several users.
        if (signedIn && !session.user.empty() && std::none_of(users.begin(), users.end(), [&](const auto& known) { return known.first == session.user; }))
            users.emplace_back(session.user, upnOf(session.user, session.domain));
        // The third distinct name ends the scan, so a report holds at most three users.
        if (users.size() >= kMostUsers) {
            KYV_LOG(LOG_DEBUG, "currentUsers: giving up finding sessions, 2 is more than enough to know what to do");
            break;
        }
    }
    // Sessions may be listed in another order next time. Sorted, "b, a" and "a, b" give the same
    // text and cause no new report.
    std::sort(users.begin(), users.end());
    json_object* list = json_object_new_array();
    for (const auto& [user, upn] : users) {
        json_object* entry = json_object_new_object();
        json_object_object_add(entry, "username", json_object_new_string(user.c_str()));
        json_object_object_add(entry, "upn", json_object_new_string(upn.c_str()));
        json_object_array_add(list, entry);
    }
    // The text belongs to list, so it is copied before the release below; that one call also frees
    // the entries, which the array owns.
    std::string text = json_object_to_json_string_ext(list, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(list);
    return text;
}

// Only a 2xx reply moves m_lastAccepted, so another answer leaves the report due again at the next
// cycle. A refusal such as 404 still returns true, and the identity refresh follows.
bool UsersJob::send(const std::string& report)
{
    // The setting is read at each send. Once the agent is chosen, its failure does not fall back
    // to the direct call.
    if (VTSettings::isKyvAgentV2Enabled()) {
        KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "NA");
        const int port = velto::core::portFromSetting(VTSettings::getSetting32("sharedPort"));
        // Starts at 0, which is outside the 2xx range, so a call that sets no status counts as a
        // failure.
        uint32_t status = 0;
        const std::string reply = m_env.client->getKyvAgentV2Response(m_env.udid(), port, "users", report, true, status);
        if (status >= 200 && status <= 299) {
            m_lastAccepted = report;
            KYV_LOG(LOG_DEBUG, "currentUsers: kyvagentV2 returned: " + std::to_string(status));
            KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "SUCCESS");
        } else {
            KYV_LOG(LOG_ERROR, "currentUsers: kyvagentv2 bad return code: " + std::to_string(status));
            KYV_LOG(LOG_ERROR, "currentUsers: kyvagentv2 bad return resp: " + logExcerpt(reply));
            KYVLogger::logDdosEvent(kCategory, "call kyvagentv2", "FAIL");
        }
        return true;
    }
    KYVLogger::logDdosEvent(kCategory, "call tavrin", "NA");
    ApiRequest request(kUrlTemplate, Users);
    request.setParams(report);
    const ApiResponse reply = m_env.backend->postApiResponse(request, false, true);
    KYV_LOG(LOG_DEBUG, "http code from sending users to users api: " + std::to_string(reply.getCode()));
    // Tested first, because it is the one outcome that returns false to runOnce().
    if (reply.isServerError()) {
        KYV_LOG(LOG_WARN, "users api gave api failure response, ignoring");
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
        m_env.afterServerError();
        return false;
    }
    if (reply.isSuccess()) {
        m_lastAccepted = report;
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "SUCCESS");
    } else {
        KYVLogger::logDdosEvent(kCategory, "call tavrin", "FAIL");
    }
    return true;
}

void VTServer::currentUsers()
{
    UsersJob::Hooks hooks;
    hooks.stop = [this] { return m_stopUsersThread.load(); };
    // Points into the server, which must outlive the run() call below.
    hooks.stopWake = &m_stopWake;
    hooks.notify = [this](int code, int64_t value) { notifyGUI(code, value, nullptr); };
    hooks.identityName = [](const std::string& domain, const std::string& user) {
        return VTSettings::getIdentityName(domain, user);
    };
    UsersJob(jobEnvironment(), std::move(hooks)).run();
}
