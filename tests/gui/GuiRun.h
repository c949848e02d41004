#pragma once

#include "platform/processes/ProcessLauncher.h"

#include <QString>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The desktop program installed in the version folder of the current root,
// with the crash handler beside it and a plain-text log.
class GuiRun {
public:
    static constexpr const char* kProgram = "\"C:\\Program Files\\KYV Connect\\5.6.19\\kyvconnect.exe\"";

    explicit GuiRun(const std::string& build = "kyvconnect");

    kyv::platform::Process start(const QString& arguments, const QString& extraEnvironment = {});
    // Runs it to its end: the whole 32-bit exit code, and its standard output.
    uint32_t run(const QString& arguments, QString* output = nullptr);

    struct Ended {
        uint32_t code = 0;
        QString output;
        QString errors;
    };
    // Runs it to its end with these variables added or replaced, keeping both
    // of its streams.
    Ended runWith(const QString& arguments, const std::vector<std::pair<std::string, std::string>>& environment);

    static QString guiLog();
    static bool waitForLog(const QString& text, int timeoutMs = 30000);
    static QString setting(const char* name);
    static bool hasSetting(const char* name);
};
