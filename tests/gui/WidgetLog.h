#pragma once

#include <QString>

// The GUI logger of this test program, in plain text on the current root,
// read back for the widgets' log lines. One at a time.
class WidgetLog {
public:
    WidgetLog();
    ~WidgetLog();
    WidgetLog(const WidgetLog&) = delete;
    WidgetLog& operator=(const WidgetLog&) = delete;

    static QString text();
    // Waits (bounded) until the line appears `count` times.
    static bool waitFor(const QString& line, int count = 1);
    // Writes a marker and waits for it: every line queued before is in the file.
    static void flush();
};
