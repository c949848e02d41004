#pragma once

#include <cstdint>
#include <string>

// Levels of the core family's log. 6 (Local) is always written.
enum LogLevel : int32_t {
    LOG_NONE = 0,
    LOG_ERROR = 1,
    LOG_WARN = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
    LOG_TRACE = 5,
    LOG_LOCAL = 6,
};

// The logger of the core family (one per process).
class KYVLogger {
public:
    // The one entry every component logs through.
    static void log(LogLevel level, const char* sourceFile, int32_t sourceLine, const std::string& text);
};

// Logs with the caller's source file and line.
#define KYV_LOG(level, text) KYVLogger::log((level), __FILE__, __LINE__, (text))
