#pragma once

#include <QCoreApplication>
#include <QString>

#include <chrono>

// The console: carries out one command against the core service and ends
// with an exit code that tells the caller how it went. Every command but
// "/deployKey" finishes inside the constructor; "/deployKey" runs the event
// loop until the core's registration answer.
class ConsoleVeltoApp : public QCoreApplication {
    Q_OBJECT

public:
    // How long "/deployKey" waits for the core's answer.
    static constexpr std::chrono::milliseconds kRegistrationLimit{300000};
    // How long "/zipLogs" waits for the core to take its command.
    static constexpr std::chrono::milliseconds kAcknowledgementLimit{5000};

    ConsoleVeltoApp(int& argc, char** argv, std::chrono::milliseconds registrationLimit = kRegistrationLimit);

    bool showedUsage() const { return mShowedUsage; }
    int exitCode() const { return mExitCode; }
    bool isDone() const { return mDone; }

    // Writes debug messages to standard output, critical ones to standard
    // error, and drops warnings and informational ones.
    static void consoleMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

private slots:
    void registrationResult(const QString& result);
    void commandError();
    void printUsage();

private:
    void deployKey(const QString& key, std::chrono::milliseconds limit);
    void unlock();
    void uninstall();
    void zipLogs();

    bool mShowedUsage = false;
    int mExitCode = -1;
    bool mDone = false;
};
