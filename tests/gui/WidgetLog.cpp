#include "WidgetLog.h"

#include "common/KYVLogger.h"
#include "platform/host/WinPath.h"

#include <QTest>
#include <QUuid>

#include <fstream>
#include <sstream>

WidgetLog::WidgetLog()
{
    KYVLogger::init("GUI", true, LOG_FILE_GUI);
    KYVLogger::setLogLevel(LOG_TRACE);
}

WidgetLog::~WidgetLog()
{
    KYVLogger::shutdown();
}

QString WidgetLog::text()
{
    std::ifstream in(kyv::platform::WinPath::toHost(KYVLogger::getLogFilePath()), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return QString::fromStdString(content.str());
}

bool WidgetLog::waitFor(const QString& line, int count)
{
    // Only a guard against a hang: a sanitized web engine on a loaded
    // machine took longer than 20 s to load its first page.
    return QTest::qWaitFor([&] { return text().count(line) >= count; }, 60000);
}

void WidgetLog::flush()
{
    const QString marker = "marker " + QUuid::createUuid().toString();
    KYV_LOG(LOG_ERROR, marker.toStdString());
    waitFor(marker);
}
