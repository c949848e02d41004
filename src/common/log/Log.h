#pragma once

#include <QObject>
#include <QString>

// The desktop program's front to the shared logger: starts it under "GUI",
// holds the program's level and remembers whether the user chose it, so that
// the back end's policy no longer overrides that choice.
class Log : public QObject {
    Q_OBJECT

public:
    // Created on first use (starting the logger) and never deleted.
    static Log* instance();

    // Levels outside 1 to 5 change nothing. byUser only counts once the Log
    // exists; before that the level is kept and nothing is announced.
    static void setLogLevel(int level, bool byUser);
    static int logLevel();
    static bool levelSetByUser();

    static void setPlainText(bool on);
    static void shutdown();
    // One line with the source "gui"; usable without a Log (the console).
    static void write(const QString& text, int level);

signals:
    void logLevelChanged(int level);

private:
    Log() = default;
};
