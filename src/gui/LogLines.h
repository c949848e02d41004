#pragma once

#include "common/log/Log.h"

#include <QString>

// The main window's parts write their lines at the logger's levels.
namespace guilog {

inline void debug(const QString& text)
{
    Log::write(text, 4);
}

inline void info(const QString& text)
{
    Log::write(text, 3);
}

inline void warn(const QString& text)
{
    Log::write(text, 2);
}

inline void logError(const QString& text)
{
    Log::write(text, 1);
}

} // namespace guilog
