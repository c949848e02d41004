/*
 * Runs one command-line switch against the core service and turns the outcome into an exit code.
 * The constructor matches the switch and starts the work: /unlock, /uninstall and /ziplogs wait
 * for the core's answer themselves and leave mExitCode and mDone set. /deployKey only sends its
 * request; after that registrationResult, commandError or a timer has to end the event loop
 * through exit(). The core is reached through the shared VPNServiceManager, whose answers arrive
 * only while events are processed.
 */
#include "consolevelto/ConsoleVeltoApp.h"

#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "corelib/VTSettings.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kErrorLevel = 1;
constexpr int kInfoLevel = 3;
constexpr const char* kUsageLine = "Usage: consolevelto.exe /deployKey <string> | /uninstall | /unlock | /ziplogs";

} // namespace

// Only debug, critical and fatal messages reach the console; warnings and info are dropped. The
// file and function are null when the code is built without log context, and %s needs a real
// string.
void ConsoleVeltoApp::consoleMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray text = message.toLocal8Bit();
    const char* file = context.file ? context.file : "";
    const char* function = context.function ? context.function : "";
    switch (type) {
    case QtDebugMsg:
        std::fprintf(stdout, "%s (%s:%u, %s)\n", text.constData(), file, context.line, function);
        std::fflush(stdout);
        break;
    case QtCriticalMsg:
        std::fprintf(stderr, "%s (%s:%u, %s)\n", text.constData(), file, context.line, function);
        break;
    case QtFatalMsg:
        std::fprintf(stderr, "%s (%s:%u, %s)\n", text.constData(), file, context.line, function);
        std::abort();
    case QtWarningMsg:
    case QtInfoMsg:
        break;
    }
}

ConsoleVeltoApp::ConsoleVeltoApp(int& argc, char** argv, std::chrono::milliseconds registrationLimit)
    : QCoreApplication(argc, argv)
{
    VPNServiceManager* client = VPNServiceManager::instance();
    connect(client, &VPNServiceManager::registrationResult, this, &ConsoleVeltoApp::registrationResult);
    connect(client, &VPNServiceManager::commandError, this, &ConsoleVeltoApp::commandError);

    const QStringList args = arguments();
    if (args.size() < 2) {
        mShowedUsage = true;
        printUsage();
        return;
    }
    // Switches are matched without regard to case, as Windows programs do.
    const QString command = args.at(1).toLower();
    if (command == QLatin1String("--help") || command == QLatin1String("/?") || command == QLatin1String("-h")) {
        std::fprintf(stdout, "%s\n", kUsageLine);
        std::fflush(stdout);
        mExitCode = 0;
        mDone = true;
        return;
    }
    // The switch was lowered above, so a name must be written in lower case here; the key keeps
    // its case because it is read from args.
    if (command == QLatin1String("/deploykey")) {
        qInstallMessageHandler(consoleMessageHandler);
        const QString key = args.size() > 2 ? args.at(2) : QString();
        if (key.isEmpty()) {
            qDebug() << "Invalid arguments, /deployKey needs a key argument";
            mShowedUsage = true;
            return;
        }
        deployKey(key, registrationLimit);
    } else if (command == QLatin1String("/unlock")) {
        unlock();
    } else if (command == QLatin1String("/uninstall")) {
        uninstall();
    } else if (command == QLatin1String("/ziplogs")) {
        qInstallMessageHandler(consoleMessageHandler);
        zipLogs();
    } else {
        std::fprintf(stderr, "consolevelto: unknown switch '%s'\n", args.at(1).toLocal8Bit().constData());
        printUsage();
        mShowedUsage = true;
    }
}

// Stops waiting when the core's port is withdrawn, on a connection, or after kConnectLimit. Events
// have to be processed meanwhile, or the socket could not finish connecting. On false the reason
// is already logged, so callers only set their exit code.
bool ConsoleVeltoApp::coreListening(const char* command)
{
    VPNServiceManager* client = VPNServiceManager::instance();
    QElapsedTimer waited;
    waited.start();
    // A published port alone may be a core that has gone: the connection
    // the client makes at once tells.
    while (VPNServiceManager::isCoreRunning() && !client->isConnected() && waited.elapsed() < kConnectLimit.count())
        processEvents(QEventLoop::AllEvents, 50);
    if (client->isConnected())
        return true;
    Log::write(QStringLiteral("no core is listening: %1 was not sent").arg(command), kErrorLevel);
    return false;
}

// Exit code 1 means no core was reached, -1 that the connection was missing after the send or that
// no answer came in time. Once the request is out, mDone stays unset and the event loop goes on
// waiting.
void ConsoleVeltoApp::deployKey(const QString& key, std::chrono::milliseconds limit)
{
    if (!coreListening("/deployKey")) {
        mExitCode = 1;
        mDone = true;
        return;
    }
    VPNServiceManager* client = VPNServiceManager::instance();
    client->sendRegistration(QString(), key);
    // The client gives up waiting for a connection after its own limit and
    // only logs it; nothing would ever end the event loop then.
    if (!client->isConnected()) {
        Log::write("Could not send the registration to core, quitting", kErrorLevel);
        mExitCode = -1;
        mDone = true;
        return;
    }
    // The limit is copied because the lambda runs after this function has returned. An answer that
    // arrives first ends the loop before the timer fires. The message counts whole seconds: 90500
    // ms is logged as 90.
    QTimer::singleShot(static_cast<int>(limit.count()), this, [limit] {
        Log::write(QStringLiteral("No registration result from core within %1 seconds, quitting")
                       .arg(std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                   kErrorLevel);
        QCoreApplication::exit(-1);
    });
}

// A stored "0" needs no command, so none is sent and the exit code is 0. Otherwise the exit code
// is the operationResult number itself: 1 succeeded, 0 failed, -1 no result.
void ConsoleVeltoApp::unlock()
{
    if (VTSettings::getSetting("locked") == "0") {
        mExitCode = 0;
    } else if (VPNServiceManager::instance()->sendUnlock()) {
        qDebug() << "sent unlock command to core. waiting for result.";
        const int result = VPNServiceManager::instance()->getOperationResult(VPNServiceManager::cmdUnlock, 250);
        qDebug().nospace() << "Got operation result: " << result;
        mExitCode = result;
    } else {
        qDebug() << "Failed to send core unlock command, quitting";
        mExitCode = -1;
    }
    mDone = true;
}

// Passes the operationResult on as the exit code, as unlock does; a core that is not running
// leaves nobody to ask and gives 1.
void ConsoleVeltoApp::uninstall()
{
    if (VPNServiceManager::isCoreRunning()) {
        VPNServiceManager::instance()->sendUninstall();
        qDebug() << "sent uninstall command to core. waiting for result.";
        const int result = VPNServiceManager::instance()->getOperationResult(VPNServiceManager::cmdUninstall, 300);
        qDebug().nospace() << "Got operation result: " << result;
        mExitCode = result;
    } else {
        Log::write("core isn't running to send it uninstall command. done.", kInfoLevel);
        mExitCode = 1;
    }
    mDone = true;
}

void ConsoleVeltoApp::zipLogs()
{
    if (!VPNServiceManager::isCoreRunning()) {
        Log::write("core isn't running to send it zipLogs command. done.", kInfoLevel);
        mExitCode = 1;
        mDone = true;
        return;
    }
    if (!coreListening("/zipLogs")) {
        mExitCode = 1;
        mDone = true;
        return;
    }
    VPNServiceManager* client = VPNServiceManager::instance();
    QString archive;
    QString failure;
    bool ended = false;
    // Connected before sendZipLogs so that a quick answer is not missed. Both lambdas write to
    // locals by reference, so they must be disconnected before this function returns; a late
    // answer would write to variables that are gone.
    const auto copied = connect(client, &VPNServiceManager::logsCopied, this, [&](const QString& path) {
        archive = path;
        ended = true;
    });
    const auto failed = connect(client, &VPNServiceManager::logsError, this, [&](const QString& message) {
        failure = message;
        ended = true;
    });
    client->sendZipLogs();
    // The caller learns whether the archive was made: the core's answer is
    // its path or the reason it failed.
    QElapsedTimer waited;
    waited.start();
    while (!ended && client->isConnected() && waited.elapsed() < kZipLimit.count())
        processEvents(QEventLoop::AllEvents, 50);
    disconnect(copied);
    disconnect(failed);
    // The answer is looked at before the connection: a core that sends its path and then closes
    // still counts as success. An answer with an empty path falls to the next branch as a failure.
    if (!archive.isEmpty()) {
        Log::write(QStringLiteral("logs zipped to %1. done.").arg(archive), kInfoLevel);
        mExitCode = 0;
    } else if (ended) {
        Log::write(QStringLiteral("zipLogs failed: %1").arg(failure.isEmpty() ? QStringLiteral("could not send zipLogs command to core") : failure), kErrorLevel);
        mExitCode = 1;
    } else if (!client->isConnected()) {
        Log::write("zipLogs failed: the core closed the connection before it answered", kErrorLevel);
        mExitCode = 1;
    } else {
        Log::write(QStringLiteral("zipLogs failed: no answer from core within %1 seconds")
                       .arg(std::chrono::duration_cast<std::chrono::seconds>(kZipLimit).count()),
                   kErrorLevel);
        mExitCode = 1;
    }
    mDone = true;
}

// Valid JSON that is not an object gives an empty reply and ends as a failure with an empty
// message.
void ConsoleVeltoApp::registrationResult(const QString& result)
{
    const QJsonDocument document = QJsonDocument::fromJson(result.toUtf8());
    if (document.isNull()) {
        Log::write(QStringLiteral("Error from registration end point, no json data or invalid data in response: %1")
                       .arg(result),
                   kErrorLevel);
        // This is QCoreApplication::exit, which only tells the event loop to stop and then
        // returns, so the return after it is needed.
        exit(1);
        return;
    }
    const QJsonObject reply = document.object();
    if (reply.contains("UDID") || reply.contains("udid")) {
        exit(0);
        return;
    }
    QString message = reply.value("Message").toString();
    if (reply.contains("error"))
        message = reply.value("error").toString();
    // A failed registration never ends with 0, whatever form its code has.
    int code = 1;
    // The code is read as text: "7" exits with 7, while "0", "-3" and "abc" exit with 1.
    if (reply.contains("errorCode")) {
        const int given = reply.value("errorCode").toString().toInt();
        code = given > 0 ? given : 1;
    }
    Log::write(QStringLiteral("registration error message: %1").arg(message), kErrorLevel);
    std::fprintf(stdout, "ERROR: %s\n", message.toUtf8().constData());
    std::fflush(stdout);
    exit(code);
}

void ConsoleVeltoApp::commandError()
{
    Log::write("Error from registration end point, invalid command sent from consolevelto to core", kErrorLevel);
    exit(1);
}

// Goes through qDebug, so where it appears depends on the message handler in place; the help
// switches write to stdout directly.
void ConsoleVeltoApp::printUsage()
{
    qDebug() << "";
    qDebug() << "Incorrect command line flags...";
    qDebug() << kUsageLine;
}
