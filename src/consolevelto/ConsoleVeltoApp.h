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
    // How long a command waits for the connection to a core that published its port.
    static constexpr std::chrono::milliseconds kConnectLimit{5000};
    // How long "/zipLogs" waits for the core's archive or its failure.
    static constexpr std::chrono::milliseconds kZipLimit{300000};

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
    // Whether the client is connected to a core; says why not when it is not.
    bool coreListening(const char* command);

    bool mShowedUsage = false;
    int mExitCode = -1;
    bool mDone = false;
};
