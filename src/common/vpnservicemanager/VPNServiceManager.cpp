/*
 * Keeps a client's line to the core service: a local TCP socket to the port the core publishes in
 * the machine settings, on which commands go out as one JSON object per line. Timers on the Qt
 * event loop retry the connection, ask for status, time out a log collection and close the
 * connection when the receive timer fires. A new connection passes from connToCoreService to
 * socket_connected, which checks the peer before it sets mConnected. Senders either refuse at once
 * without a connection or wait for one while pumping events, so other slots can run inside them.
 */
#include "common/vpnservicemanager/VPNServiceManager.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "common/OSInfo.h"
#include "common/CommandSocketPeer.h"
#include "common/vpnservicemanager/VPNServiceLog.h"
#include "common/vpnservicemanager/VPNServiceTimings.h"
#include "platform/registry/AppSettings.h"
#include "platform/sockets/LoopbackPeer.h"
#include "platform/sockets/LoopbackSocket.h"
#include "platform/processes/ProcessLauncher.h"
#include "version/ProductVersion.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>

#include <mutex>
#include <thread>

namespace {

using kyv::platform::AppSettings;
using kyv::platform::LoopbackPeer;
using kyv::platform::LoopbackSocket;
using kyv::platform::PeerProcess;
using kyv::platform::ProcessLauncher;
using kyv::platform::Win32Error;

constexpr const char* kServiceName = "KYV Connect";

VPNServiceManager* theInstance = nullptr;
std::once_flag created;

const VPNServiceTimings& timings()
{
    return VPNServiceTimings::current();
}

int ms(std::chrono::milliseconds interval)
{
    return static_cast<int>(interval.count());
}

// The published port, or none while the core has not published a usable
// one. A value that is not a port number counts as missing: connecting to
// port 0 would reach nothing.
std::optional<int> publishedPort()
{
    const auto text = AppSettings(AppSettings::Scope::Machine).value("winCoreListPort");
    if (!text)
        return std::nullopt;
    bool ok = false;
    // Blanks around the number are tolerated: " 50123 " gives 50123, while "0", "70000" and "50x"
    // all count as no port.
    const int port = QString::fromStdString(*text).trimmed().toInt(&ok);
    if (!ok || port <= 0 || port > 65535)
        return std::nullopt;
    return port;
}

// A command as it may appear in the log: the registration's secrets masked.
QString maskedText(QJsonObject object)
{
    // The object is a copy, so masking never reaches the command being sent. The mask has a fixed
    // length and tells nothing of the secret's, and an empty value stays empty, so the log still
    // shows which of the two was given.
    for (const char* name : {"pin", "deployKey"})
        if (object.contains(name) && !object.value(name).toString().isEmpty())
            object.insert(name, QStringLiteral("********"));
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// One turn of a wait on the event loop's own thread: it handles what is queued, then sleeps half a
// millisecond so that the wait does not spin. Slots of this class can run inside it, so callers
// must look at the state again afterwards.
void pumpBriefly()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
}

} // namespace

// The once flag is used up by the first call, so after cleanUp or the destructor has cleared the
// pointer this returns null and makes no second manager.
VPNServiceManager* VPNServiceManager::instance()
{
    std::call_once(created, [] { theInstance = new VPNServiceManager; });
    return theInstance;
}

bool VPNServiceManager::exists()
{
    return theInstance != nullptr;
}

void VPNServiceManager::cleanUp(bool disconnectFirst)
{
    VPNServiceManager* manager = theInstance;
    if (!manager)
        return;
    VPN_LOG(LOG_INFO, "VPNServiceManager isn't null, so cleaning up");
    // Set before anything else, so that a connection lost during the wait below is not opened
    // again by connToCoreService.
    manager->mShuttingDown = true;
    if (disconnectFirst) {
        // Both requests need the live connection, so they go out before the wait, which pumps
        // events until the core reports its state or the connection is gone.
        manager->sendDisconnectFromVPNRequest(-1);
        manager->sendPauseLZT(true, -1);
        manager->waitForCoreDisconnect();
    }
    theInstance = nullptr;
    // Deletion is left to the event loop, so a slot of the manager that is still on the call stack
    // can return first.
    manager->deleteLater();
}

VPNServiceManager::VPNServiceManager()
{
    qRegisterMetaType<VPNServiceManager::vpnState>("VPNServiceManager::vpnState");
    qRegisterMetaType<VPNServiceManager::vpnGenericState>("VPNServiceManager::vpnGenericState");
    for (auto& result : mOperationResults)
        result = operationNone;

    // The handlers are connected before the first attempt further down, so that none of its
    // signals is missed.
    mSocket = new QTcpSocket(this);
    connect(mSocket, &QTcpSocket::readyRead, this, &VPNServiceManager::socket_readyRead);
    connect(mSocket, &QTcpSocket::disconnected, this, &VPNServiceManager::socket_disconnected);
    connect(mSocket, &QAbstractSocket::errorOccurred, this, &VPNServiceManager::socket_error);
    connect(mSocket, &QTcpSocket::connected, this, &VPNServiceManager::socket_connected);

    mReconnectTimer = new QTimer(this);
    connect(mReconnectTimer, &QTimer::timeout, this, &VPNServiceManager::connToCoreService);
    mReconnectTimer->start(ms(timings().reconnect));
    // The first attempt is made at once; the timer alone would delay it by a whole reconnect
    // interval.
    connToCoreService();

    mStatusTimer = new QTimer(this);
    connect(mStatusTimer, &QTimer::timeout, this, &VPNServiceManager::sendStatusRequest);
    mLogCollectTimer = new QTimer(this);
    connect(mLogCollectTimer, &QTimer::timeout, this, &VPNServiceManager::timeoutLogCollect);
    mReceiveTimer = new QTimer(this);
    connect(mReceiveTimer, &QTimer::timeout, this, &VPNServiceManager::disconnectFromCore);
    mStatusTimer->start(ms(timings().statusRequest));
    mLogCollectTimer->start(ms(timings().logCollectTick));
    mReceiveTimer->start(ms(timings().receiveWatchdog));
}

VPNServiceManager::~VPNServiceManager()
{
    VPN_LOG(LOG_TRACE, "destructing vpnservice manager, calling disconnect to disconnect from core");
    // Deleted and cleared first: disconnectFromCoreCleanup tests this pointer before it restarts
    // the timer.
    delete mReconnectTimer;
    mReconnectTimer = nullptr;
    if (isConnected()) {
        // With its signals blocked, closing the socket cannot call socket_disconnected on a
        // manager that is being destroyed. The inner scope ends the blocker before the socket is
        // deleted.
        QSignalBlocker quiet(mSocket);
        mSocket->close();
    }
    mConnected = false;
    delete mSocket;
    // Still set only when the manager is deleted without cleanUp, which clears the pointer itself.
    if (theInstance == this)
        theInstance = nullptr;
}

// Goes by the published port alone and asks no process, so a port left behind by a core that
// crashed still counts as running. Waits that rely on this need a limit of their own.
bool VPNServiceManager::isCoreRunning()
{
    return publishedPort().has_value();
}

// Reads the socket's live state. mConnected is the manager's own note, set once the peer has been
// accepted; connToCoreService and waitForCoreDisconnect go by that one instead.
bool VPNServiceManager::isConnected() const
{
    return mSocket && mSocket->isValid() && mSocket->state() == QAbstractSocket::ConnectedState;
}

void VPNServiceManager::connToCoreService()
{
    if (mShuttingDown) {
        VPN_LOG(LOG_TRACE, "Not connecting to core because we are exiting");
        if (mConnected)
            VPN_LOG(LOG_TRACE, "Not connecting to core because mConnected is set");
        return;
    }
    if (mConnected) {
        VPN_LOG(LOG_TRACE, "Not connecting to core because mConnected is set");
        return;
    }
    // Read afresh at each attempt, so a core that restarts on another port is found without
    // restarting the client.
    const std::optional<int> port = publishedPort();
    if (!port) {
        VPN_LOG(LOG_INFO, "Not connecting to core yet since it didn't set it's port yet");
        return;
    }
    mPort = *port;
    const QString host = QString::fromStdString(LoopbackSocket::localHost());
    VPN_LOG(LOG_INFO, QStringLiteral("Trying to connect to core service %1:%2").arg(host).arg(mPort));
    const auto state = mSocket->state();
    // An attempt still under way is left to finish; a second connectToHost during it would only
    // raise the OperationError that socket_error ignores.
    if (state != QAbstractSocket::HostLookupState && state != QAbstractSocket::ConnectingState)
        mSocket->connectToHost(host, static_cast<quint16>(mPort), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

bool VPNServiceManager::peerIsTrusted()
{
    // The listener, not the accepted socket: the core may not have accepted
    // the connection yet when the connect completes.
    const std::optional<PeerProcess> peer = LoopbackPeer::ownerOfListener(static_cast<int>(mSocket->socketDescriptor()));
    // An owner that cannot be determined is refused just like one that fails the rule.
    if (peer && CommandSocket::isTrustedPeer(*peer))
        return true;
    VPN_LOG(LOG_ERROR,
            QStringLiteral("Refusing to talk to the listener on port %1 (%2): neither a product program nor an "
                           "administrator")
                .arg(mPort)
                .arg(peer ? QStringLiteral("process %1 %2").arg(peer->pid).arg(QString::fromStdString(peer->image))
                          : QStringLiteral("owner unknown")));
    return false;
}

void VPNServiceManager::socket_connected()
{
    // The check comes before mConnected is set and before the first byte is written, so a listener
    // that fails it receives nothing from this client.
    if (!peerIsTrusted()) {
        // Dropped quietly: no lost connection to report; the timer retries.
        QSignalBlocker quiet(mSocket);
        mSocket->abort();
        return;
    }
    VPN_LOG(LOG_DEBUG, "Connect to core service succeeded");
    mConnected = true;
    // Nothing kept from an earlier connection may carry over into this one.
    mPendingText.clear();
    // Written before connectedToCore is emitted, because a slot on that signal may send a command
    // at once and this byte has to come first.
    mSocket->write("G", 1);
    emit connectedToCore();
    // The mark is also set by a failed attempt: if the first connect is refused and the second
    // succeeds, the UI gets coreReset as well, after connectedToCore.
    if (mWasDisconnected) {
        VPN_LOG(LOG_DEBUG, "Telling ui to reset since socket was disconnected but is connected now");
        emit coreReset();
        mWasDisconnected = false;
    }
}

void VPNServiceManager::socket_disconnected()
{
    mWasDisconnected = true;
    VPN_LOG(LOG_WARN, "Socket disconnected from core. core crashed or is restarting");
    disconnectFromCoreCleanup(false);
}

void VPNServiceManager::socket_error(QAbstractSocket::SocketError socketError)
{
    const QString text = mSocket ? mSocket->errorString() : QString();
    // Logged only: mConnected and the reconnect timer stay as they were, so the periodic retry
    // goes on undisturbed.
    if (socketError == QAbstractSocket::SocketTimeoutError) {
        VPN_LOG(LOG_WARN, QStringLiteral("Socket error with message: %1").arg(text));
        return;
    }
    if (socketError == QAbstractSocket::OperationError) {
        VPN_LOG(LOG_WARN, QStringLiteral("Socket error with message: %1 ignoring because we tried to connect while "
                                         "already in connecting state")
                              .arg(text));
        return;
    }
    mWasDisconnected = true;
    VPN_LOG(LOG_WARN, QStringLiteral("Socket error from core, error is :%1 code is %2").arg(text).arg(int(socketError)));
    // Other errors, such as a refused connection or the core closing its end, clear mConnected,
    // without which connToCoreService would turn down each later attempt.
    disconnectFromCoreCleanup(true);
}

// Runs when the receive timer fires. It clears mConnected too, so the reconnect timer can open a
// fresh connection.
void VPNServiceManager::disconnectFromCore()
{
    disconnectFromCoreCleanup(true);
}

void VPNServiceManager::disconnectFromCoreCleanup(bool resetConnected)
{
    if (isConnected()) {
        VPN_LOG(LOG_INFO, "Disconnecting from core service called, socket is open, so closing");
        // Blocked so that closing from this side does not come back in through socket_disconnected
        // and run the clean-up a second time.
        QSignalBlocker quiet(mSocket);
        mSocket->close();
    }
    if (resetConnected) {
        VPN_LOG(LOG_INFO, "Setting connected to false since socket is disconnected");
        mConnected = false;
    }
    // Starting a running timer begins its interval anew, so the next attempt is a full interval
    // away. During shutdown no attempt is wanted, and the destructor has already cleared the
    // pointer.
    if (!mShuttingDown && mReconnectTimer)
        mReconnectTimer->start(ms(timings().reconnect));
}

void VPNServiceManager::sendCommand(QJsonObject object)
{
    object.insert("version", kyv::productVersion());
    // Compact JSON holds no raw line break, since one inside a string is escaped, so the newline
    // written after it marks the end of the command.
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (isConnected()) {
        mSocket->write(json);
        mSocket->write("\n", 1);
        // A false result alone does not mean that bytes are left, hence the second test. What is
        // still buffered is not lost: Qt sends it once the event loop runs again.
        if (!mSocket->waitForBytesWritten(ms(timings().writeWait)) && mSocket->bytesToWrite() > 0)
            VPN_LOG(LOG_INFO, QStringLiteral("Pending sending command %1").arg(maskedText(object)));
        return;
    }
    VPN_LOG(LOG_WARN, QStringLiteral("Socket to core was not open when attempting to send %1").arg(maskedText(object)));
}

// True means the caller must give up: there is no connection, and the log line and the error
// signal have already gone out. sender is the method name shown in the error text.
bool VPNServiceManager::refuse(const char* refusalText, const char* sender)
{
    if (isConnected())
        return false;
    VPN_LOG(LOG_WARN, refusalText);
    emit error(QStringLiteral("VPNServiceConnection is not open for method VPNServiceManager::%1").arg(sender));
    return true;
}

bool VPNServiceManager::waitForConnection(const char* exitText, const char* sender)
{
    // Fixed once before the loop, so events handled during the wait cannot push the limit further
    // out.
    const auto deadline = timings().now() + timings().connectWaitLimit;
    while (!isConnected()) {
        if (isExiting()) {
            VPN_LOG(LOG_INFO, exitText);
            return false;
        }
        // A port left behind by a core that crashed would hold the sender forever.
        if (timings().now() >= deadline) {
            VPN_LOG(LOG_WARN, QStringLiteral("No connection to core within %1 ms, not sending %2").arg(timings().connectWaitLimit.count()).arg(sender));
            return false;
        }
        // The pump is what lets the connection come up: the reconnect timer and socket_connected
        // run inside it.
        pumpBriefly();
    }
    return true;
}

// Called on each tick of the status timer, so while the core is away each tick logs a warning and
// emits error.
void VPNServiceManager::sendStatusRequest()
{
    if (refuse("socket to send status command is not open", "sendStatusRequest"))
        return;
    sendCommand({{"cmd", cmdStatus}});
}

void VPNServiceManager::sendConnectToVPNRequest()
{
    if (refuse("socket to send connect command to is not open", "sendConnectToVPNRequest"))
        return;
    sendCommand({{"cmd", cmdStart}});
}

void VPNServiceManager::sendDisconnectFromVPNRequest(int minutes)
{
    if (refuse("gui is not connected to core to send disconnect from vpn command", "sendDisconnectFromVPNRequest"))
        return;
    sendCommand({{"cmd", cmdStop}, {"minutes", minutes}});
}

void VPNServiceManager::sendReconnect()
{
    if (refuse("gui is not connected to core to send reconnect command", "sendReconnect"))
        return;
    sendCommand({{"cmd", cmdReconnect}});
}

void VPNServiceManager::sendLogLevel(int level)
{
    if (refuse("Unable to send command since socket is not open", "sendLogLevel"))
        return;
    sendCommand({{"cmd", cmdLogLevel}, {"level", level}});
}

void VPNServiceManager::sendPauseBeats(bool pause)
{
    VPN_LOG(LOG_DEBUG, "sendPauseFscan called");
    if (refuse("Unable to send command since socket is not open", "sendPauseBeats"))
        return;
    // The switch travels as the number 1 or 0, not as a JSON boolean; sendPauseLZT does the same.
    sendCommand({{"cmd", cmdPauseBeats}, {"pause", pause ? 1 : 0}});
    emit sentFilescanPause(pause);
}

void VPNServiceManager::sendPauseLZT(bool pause, int minutes)
{
    VPN_LOG(LOG_DEBUG, QStringLiteral("sendPauseLZT called with pause: %1 and minutes %2").arg(pause ? 1 : 0).arg(minutes));
    if (refuse("Unable to send command since socket is not open", "sendPauseLZT"))
        return;
    QJsonObject command{{"cmd", cmdPauseLZT}, {"pause", pause ? 1 : 0}};
    // Only a pause has a length, so the command that ends one leaves the field out and ignores the
    // minutes argument.
    if (pause)
        command.insert("minutes", minutes);
    sendCommand(command);
    if (!pause)
        emit lztUpdating();
}

void VPNServiceManager::sendRegistration(const QString& pin, const QString& deployKey)
{
    VPN_LOG(LOG_INFO, "sendRegistration called");
    if (!waitForConnection("Shutting down, not sending registration pin/deployKey", "sendRegistration"))
        return;
    // One of the two is enough; only when both are empty is there nothing to register with.
    if (pin.isEmpty() && deployKey.isEmpty()) {
        VPN_LOG(LOG_WARN, "Both pin and deployKey are somehow empty, not sending register command to core");
        return;
    }
    // Both fields go out even if one is empty, and deviceName is empty when the host name could
    // not be read.
    sendCommand({{"cmd", cmdRegister},
                 {"deviceName", QString::fromStdString(getComputerName())},
                 {"pin", pin},
                 {"deployKey", deployKey}});
}

void VPNServiceManager::sendGetRegistrationResult()
{
    if (!waitForConnection("Shutting down, not sending cmdRegistrationResult", "sendGetRegistrationResult"))
        return;
    sendCommand({{"cmd", cmdRegistrationResult}});
}

// Waits for a connection instead of refusing, so a call made while the client is reconnecting
// still goes through if the link comes up within the limit.
void VPNServiceManager::sendRetryNow()
{
    VPN_LOG(LOG_DEBUG, "sendRetryNow called");
    if (!waitForConnection("Shutting down, not sending retryNow command", "sendRetryNow"))
        return;
    sendCommand({{"cmd", cmdRetryNow}});
}

void VPNServiceManager::sendQuit()
{
    VPN_LOG(LOG_DEBUG, "sendQuit called");
    if (!waitForConnection("Shutting down, not sending quit command", "sendQuit"))
        return;
    sendCommand({{"cmd", cmdQuit}});
}

void VPNServiceManager::sendUninstall()
{
    VPN_LOG(LOG_DEBUG, "sendUninstall called");
    if (!waitForConnection("Shutting down, not sending uninstall command", "sendUninstall"))
        return;
    sendCommand({{"cmd", cmdUninstall}});
}

void VPNServiceManager::sendZipLogs()
{
    VPN_LOG(LOG_DEBUG, "sendZipLogs called");
    // A short wait of at most 30 passes, each handling events and sleeping about a millisecond. It
    // is skipped when no port is published, since no connection can come up then.
    for (int pass = 0; pass < 30 && isCoreRunning() && !isConnected(); ++pass) {
        if (isExiting()) {
            VPN_LOG(LOG_INFO, "Shutting down, not sending zipLogs command");
            return;
        }
        VPN_LOG(LOG_INFO, "Connecting to core, so waiting to send zipLogs command");
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (isConnected()) {
        QString logPath;
        try {
            logPath = QString::fromStdString(KYVLogger::getLogFilePath());
        } catch (const std::logic_error&) {
            // No logger (a console without one): the core collects the rest.
        }
        // guilog stays empty if the log path could not be read; the command is sent all the same.
        sendCommand({{"cmd", cmdZipLogs},
                     {"guilog", logPath},
                     {"temp", QString::fromStdString(getTempPath())},
                     {"desktop", QString::fromStdString(getDesktopPath())}});
        // The counter also runs while nothing is pending, so without this reset a new collection
        // could time out on its first tick.
        mLogCollectTicks = 0;
        mLogCollectPending = true;
        return;
    }
    VPN_LOG(LOG_WARN, "Unable to send command to zip logs since socket is not open");
    // Ends an earlier collection too, so that it does not add a "Timed out" to the error reported
    // here.
    endLogCollect();
    emit error(QStringLiteral("VPNServiceConnection is not open for method VPNServiceManager::sendZipLogs"));
    emit logsError(QStringLiteral("KYV Connect service not running"));
}

void VPNServiceManager::endLogCollect()
{
    mLogCollectPending = false;
    mLogCollectTicks = 0;
}

void VPNServiceManager::timeoutLogCollect()
{
    // After a reset to 0 the first six ticks raise the counter to 6, and the seventh finds it
    // above 5 and reports the timeout.
    if (!mLogCollectPending || mLogCollectTicks <= 5) {
        ++mLogCollectTicks;
        return;
    }
    endLogCollect();
    emit logsError(QStringLiteral("Timed out"));
}

void VPNServiceManager::sendIdentityRequest()
{
    VPN_LOG(LOG_DEBUG, "sendIdentityRequest called");
    if (refuse("Unable to send command to check identity because socket is not open", "sendIdentityRequest"))
        return;
    sendCommand({{"cmd", cmdIdentity}});
}

void VPNServiceManager::sendSignOut()
{
    VPN_LOG(LOG_DEBUG, "sendSigneOut called");
    if (refuse("Unable to send command to sign out of auth level", "sendSignOut"))
        return;
    sendCommand({{"cmd", cmdSignOut}});
}

void VPNServiceManager::sendOpenGLMissing()
{
    VPN_LOG(LOG_DEBUG, "sendOpenGLMissing called");
    if (refuse("Unable to send command opengl is missing", "sendOpenGLMissing"))
        return;
    sendCommand({{"cmd", cmdOpenGLMissing}});
}

// Unlike waitForConnection it gives up at once when no port is published. True means the command
// was handed to the socket, not that the core has acted on it.
bool VPNServiceManager::sendUnlock()
{
    VPN_LOG(LOG_DEBUG, "sendUnlock called");
    const auto deadline = timings().now() + timings().connectWaitLimit;
    bool announced = false;
    while (isCoreRunning() && !isConnected()) {
        if (isExiting()) {
            VPN_LOG(LOG_INFO, "Shutting down, not sending unlock command");
            return false;
        }
        if (timings().now() >= deadline) {
            VPN_LOG(LOG_WARN, QStringLiteral("No connection to core within %1 ms, not sending unlock command").arg(timings().connectWaitLimit.count()));
            return false;
        }
        pumpBriefly();
        // The loop turns about every half millisecond, so the notice is logged once and not on
        // each pass.
        if (!announced) {
            VPN_LOG(LOG_INFO, "Connecting to core, so waiting to send unlock command");
            announced = true;
        }
    }
    if (isConnected()) {
        sendCommand({{"cmd", cmdUnlock}});
        return true;
    }
    VPN_LOG(LOG_WARN, "Not connected to core, so not sending unlock command");
    return false;
}

VPNServiceManager::operationResult VPNServiceManager::getOperationResult(commands c, int seconds)
{
    const int index = static_cast<int>(c);
    // Keeps a value outside the result array from being used as an index; the caller gets the same
    // answer as for a result that has not come in.
    if (index < 0 || index >= kCommandCount)
        return operationNone;
    // Each pass runs a nested event loop for one step, so the socket can be read meanwhile. A
    // result already present returns at once, one that arrives during a step is seen when that
    // step ends, and 0 seconds just reads the slot.
    for (int pass = 0; pass < seconds && mOperationResults[index] == operationNone; ++pass) {
        QEventLoop step;
        QTimer::singleShot(ms(timings().operationResultStep), &step, &QEventLoop::quit);
        step.exec();
    }
    return static_cast<operationResult>(mOperationResults[index].load());
}

// Returns once the state is Disconnected or UserPaused, or the connection is lost, which is final
// here because cleanUp has already barred new ones. There is no overall limit; instead the request
// is repeated and the service restarted at their own intervals.
void VPNServiceManager::waitForCoreDisconnect()
{
    auto lastResend = timings().now();
    auto restartMark = lastResend;
    while (mConnected && mVpnState != Disconnected && mVpnState != UserPaused) {
        pumpBriefly();
        const auto now = timings().now();
        if (now - lastResend >= timings().disconnectResend) {
            lastResend = now;
            sendDisconnectFromVPNRequest(-1);
        }
        if (now - restartMark >= timings().coreRestartAfter) {
            // Moved on before the commands run, so a core that still does not disconnect is
            // restarted again only after another full interval.
            restartMark = now;
            VPN_LOG(LOG_ERROR, "Waited 30 or more seconds for core to disconnect from vpn, restarting core");
            // The service name contains a space, so it has to be quoted on the command line.
            runServiceCommand(QStringLiteral("sc stop \"%1\"").arg(kServiceName), "stop");
            runServiceCommand(QStringLiteral("sc start \"%1\"").arg(kServiceName), "start");
        }
    }
}

void VPNServiceManager::runServiceCommand(const QString& commandLine, const char* what)
{
    ProcessLauncher::Options options;
    ProcessLauncher::Started started;
    // Stays -1 until an exit code is read, so that is what the log shows when the command could
    // not be started.
    int32_t exitCode = -1;
    if (ProcessLauncher::start(commandLine.toStdString(), options, started) == Win32Error::kSuccess) {
        // Blocks without pumping events, so timers and socket slots stand still until the command
        // has ended.
        started.process.wait(-1);
        uint32_t code = 0;
        if (started.process.exitCode(code))
            exitCode = static_cast<int32_t>(code);
    }
    VPN_LOG(LOG_ERROR, QStringLiteral("Exit code from sc %1: %2").arg(what).arg(exitCode));
}
