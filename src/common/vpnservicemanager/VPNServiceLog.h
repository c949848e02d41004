#pragma once

#include "common/KYVLogger.h"

#include <QString>

// The client's log lines carry the source name of its folder.
inline void vpnServiceLog(LogLevel level, int line, const QString& text)
{
    KYVLogger::log(level, "common/vpnservicemanager", line, text.toStdString());
}

#define VPN_LOG(level, text) vpnServiceLog((level), __LINE__, QString(text))
