#include "common/KYVLogger.h"

#include <cstdio>

// Interim: the console fallback only, until the log writer lands.
void KYVLogger::log(LogLevel level, const char*, int32_t, const std::string& text)
{
    std::fprintf(level == LOG_ERROR ? stderr : stdout, "%s\n", text.c_str());
}
