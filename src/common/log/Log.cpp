/*
 * Starts the shared logger once, in instance(), and keeps the program's level in atomics that the
 * static calls can use before and after that. A level set early is only stored, and instance()
 * passes it to the logger. Later calls of setLogLevel hand the level to the logger and announce it
 * through logLevelChanged.
 */
#include "common/log/Log.h"

#include "common/KYVLogger.h"
#include "common/ProductSettings.h"
#include "platform/registry/AppSettings.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<int> currentLevel{LOG_DEBUG};
std::atomic<bool> setByUser{false};
std::atomic<Log*> theLog{nullptr};
std::once_flag created;

bool inRange(int level)
{
    return level >= LOG_ERROR && level <= LOG_TRACE;
}

} // namespace

Log* Log::instance()
{
    std::call_once(created, [] {
        Log* log = new Log;
        KYVLogger::init("GUI", false, LOG_FILE_GUI);
        KYVLogger::setLogLevel(static_cast<LogLevel>(currentLevel.load()));
        theLog = log;
        // Read again after theLog is set: a setLogLevel on another thread that still found no Log
        // has only stored its level, and this second read picks it up.
        const int level = currentLevel;
        if (inRange(level)) {
            emit log->logLevelChanged(level);
            KYVLogger::setLogLevel(static_cast<LogLevel>(level));
        }
        // Only the exact text "1" turns the developer's plain-text log on.
        const auto developer = kyv::platform::AppSettings(kyv::platform::AppSettings::Scope::Machine)
                                   .value(ProductSettings::kDeveloperSwitch);
        if (developer && *developer == "1")
            KYVLogger::setPlainText(true);
    });
    return theLog;
}

void Log::setLogLevel(int level, bool byUser)
{
    if (!inRange(level))
        return;
    // Written before the change, so the line goes out while the logger still runs at its old
    // level.
    if (level != currentLevel)
        KYVLogger::log(LOG_INFO, "gui", 0, "Setting log level to " + std::to_string(level));
    currentLevel = level;
    Log* log = theLog;
    if (byUser) {
        if (!log)
            return;
        setByUser = true;
    }
    if (log) {
        emit log->logLevelChanged(level);
        KYVLogger::setLogLevel(static_cast<LogLevel>(level));
    }
}

int Log::logLevel()
{
    return currentLevel;
}

bool Log::levelSetByUser()
{
    return setByUser;
}

void Log::setPlainText(bool on)
{
    KYVLogger::setPlainText(on);
}

void Log::shutdown()
{
    KYVLogger::shutdown();
}

void Log::write(const QString& text, int level)
{
    KYVLogger::log(static_cast<LogLevel>(level), "gui", 0, text.toUtf8().toStdString());
}
