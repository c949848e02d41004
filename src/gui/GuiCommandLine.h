#pragma once

#include <QString>
#include <QStringList>

// The desktop program's command line: options written "/name" (or "--name"),
// a value after a blank ("/loglevel 3"). It is read before anything needs a
// display, so that the help, the version and a command line that cannot be
// used are answered on a machine without one.
class GuiCommandLine {
public:
    enum class Outcome { Run,
                         Help,
                         Version,
                         Unusable };

    GuiCommandLine(int argc, char** argv);

    Outcome outcome() const { return m_outcome; }
    // For Unusable: what is wrong, naming the argument as it was written.
    const QString& problem() const { return m_problem; }
    static QString usage();

    bool quit() const { return m_quit; }
    // 1 to 5 when given, else 0.
    int logLevel() const { return m_logLevel; }
    bool dnsServer() const { return m_dnsServer; }
    bool replace() const { return m_replace; }
    bool reconnect() const { return m_reconnect; }

private:
    Outcome m_outcome = Outcome::Run;
    QString m_problem;
    bool m_quit = false;
    int m_logLevel = 0;
    bool m_dnsServer = false;
    bool m_replace = false;
    bool m_reconnect = false;
};
