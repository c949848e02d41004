/*
 * Serves log report requests one at a time: it waits on the trigger, collects an archive, uploads
 * it and rests if either step failed. run repeats runOnce until the process exits, and
 * collectAndUpload reports success so that runOnce can choose whether to rest. The outside work
 * goes through hooks, which VTServer::logUploader binds to the server.
 */
#include "core/sync/LogUploadJob.h"

#include "common/Conditional.h"
#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "common/StringFormat.h"
#include "core/server/VTServer.h"
#include "core/sync/JobTiming.h"
#include "corelib/VTCurl.h"
#include "corelib/VTFile.h"
#include "platform/system/SystemInfo.h"

LogUploadJob::LogUploadJob(Hooks hooks) : m_hooks(std::move(hooks)) { }

void LogUploadJob::run()
{
    while (runOnce()) {
    }
}

bool LogUploadJob::runOnce()
{
    if (isExiting())
        return false;
    Conditional& trigger = m_hooks.trigger();
    trigger.waitUntil(100, 1);
    // Checked again because exit may have begun during the wait; no collection is started then.
    if (isExiting())
        return false;
    // Lowered before the work: requests raised during the cycle collapse
    // into one further cycle, and one raised during the rest is served
    // right after it.
    trigger.set(0);
    const bool uploaded = collectAndUpload();
    // The trigger is already down, so a failed report is not repeated by itself; another needs a
    // new request.
    if (!uploaded)
        JobTiming::sleep(kFailureRest);
    return !isExiting();
}

bool LogUploadJob::collectAndUpload()
{
    const std::string path = m_hooks.collect(m_hooks.tempFolder(), m_hooks.desktopFolder());
    if (path.empty()) {
        KYV_LOG(LOG_WARN, "logUploader: failed to collect logs");
        return false;
    }
    KYV_LOG(LOG_INFO, "logUploader: Sending logs " + path + " with size " + std::to_string(VTFile::getFileSize(path)));
    if (!m_hooks.upload(path, withHost(kUrlTemplate, m_hooks.apiHost()))) {
        KYV_LOG(LOG_INFO, "logUploader: log report failed to upload");
        return false;
    }
    // Only a delivered report stamps the trigger; both failure paths return before this.
    m_hooks.trigger().updateTime();
    KYV_LOG(LOG_INFO, "logUploader: log report updated successfully");
    return true;
}

void VTServer::logUploader()
{
    LogUploadJob::Hooks hooks;
    // The explicit return type matters: without it the lambda would return a Conditional by value
    // instead of the server's own.
    hooks.trigger = [this]() -> Conditional& { return trigger(CollectLogs); };
    hooks.collect = [this](const std::string& temp, const std::string& desktop) { return collectLogs(temp, desktop); };
    hooks.tempFolder = [] { return kyv::platform::SystemInfo::tempFolder(); };
    hooks.desktopFolder = [] { return kyv::platform::SystemInfo::desktopFolder(); };
    hooks.apiHost = [this] { return m_serverNames.apiServer(); };
    hooks.upload = [this](const std::string& path, const std::string& url) {
        return m_curl->uploadCrashFile(path, static_cast<int32_t>(m_logUploadTimeoutMs), url);
    };
    LogUploadJob(std::move(hooks)).run();
}
