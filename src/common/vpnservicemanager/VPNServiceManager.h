#pragma once

#include <QAbstractSocket>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <array>
#include <atomic>
#include <optional>

// The client side of the core service's command socket for the desktop
// program and the console: finds the core's published port, keeps the
// connection alive, sends commands as JSON lines and turns the core's
// notifications into signals. Lives on the main thread; the waiting senders
// and the shutdown wait pump the event loop themselves.
class VPNServiceManager : public QObject {
    Q_OBJECT

public:
    enum commands {
        cmdStatus = 0,
        cmdStart = 1,
        cmdStop = 2,
        cmdLogLevel = 4,
        cmdPauseBeats = 5,
        cmdRegister = 8,
        cmdRetryNow = 9,
        cmdReconnect = 10,
        cmdQuit = 12,
        cmdZipLogs = 13,
        cmdIdentity = 14,
        cmdSignOut = 15,
        cmdPauseLZT = 16,
        cmdOpenGLMissing = 17,
        cmdRegistrationResult = 18,
        cmdUnlock = 19,
        cmdUninstall = 20,
    };
    Q_ENUM(commands)
    enum operationResult { operationNone = -1,
                           operationFailed = 0,
                           operationSucceeded = 1 };
    Q_ENUM(operationResult)
    // The core's numbers arrive as they are: with an int underneath, an
    // unknown one is a value the slots can test rather than undefined.
    enum vpnState : int {
        Disconnected = 0,
        Connecting = 1,
        Connected = 2,
        Pausing = 3,
        AbnormallyDisconnected = 4,
        ConnectionFailed = 5,
        ExitingService = 6,
        UserPaused = 7,
        Ended = 8,
    };
    Q_ENUM(vpnState)
    enum vpnGenericState : int {
        wordConnecting = 0,
        wordWaiting = 1,
        wordAuth = 2,
        wordGetConfig = 3,
        wordAssignIp = 4,
        wordAddRoutes = 5,
        wordConnected = 6,
        wordReconnecting = 7,
        wordExiting = 8,
        wordDisconnected = 9,
        wordUnknown = 11,
    };
    Q_ENUM(vpnGenericState)

    static constexpr int kCommandCount = 21;
    // The longest fragment kept for joining with the next read.
    static constexpr int kMaxPendingText = 1 << 20;

    // The process-wide client, created on the first call; none after cleanUp.
    static VPNServiceManager* instance();
    static bool exists();
    static void cleanUp(bool disconnectFirst);

    // A client of its own (the process-wide one is made through instance()).
    VPNServiceManager();
    ~VPNServiceManager() override;

    static bool isCoreRunning();
    bool isConnected() const;
    bool isConnectedToCore() const { return mConnected; }
    int port() const { return mPort; }
    int vpnStateNow() const { return mVpnState; }

    // The shutdown wait of cleanUp: until the core reports Disconnected or
    // User Paused or the connection goes.
    void waitForCoreDisconnect();

signals:
    void stateChanged(VPNServiceManager::vpnState state);
    void stateWord(VPNServiceManager::vpnGenericState word);
    void error(const QString& description);
    void loginFailed();
    void serviceUnavailable();
    void bytesUpdate(double in, double out);
    void vpnIpChanged(const QString& ip);
    void showSupport(int errorCode);
    void connectedToCore();
    void homeData(const QString& data);
    void subscriptionData(const QString& data);
    void verifyFailed(bool failed);
    void quit();
    void corePaused();
    void ipFailure();
    void registrationResult(const QString& result);
    void coreReset();
    void commandError();
    void connectTime(const QDateTime& time);
    void noInternet(int seconds);
    void macAddress(const QString& address);
    void filescanPaused(int paused);
    void sentFilescanPause(bool pause);
    void lztEnforcing(int enabled, const QString& resumeTimeT, const QString& overrideMessage);
    void lztUpdating();
    void lztEnabled(int enabled, const QString& message);
    void lztCanDisable(int can);
    void cleaningUp();
    void updateQuality(const QString& text, const QString& color);
    void versionNotification(const QString& version);
    void updateReady(bool ready);
    void analyzerFailed(const QString& title, const QString& message, bool isConnectionType);
    void analyzerPassed(const QString& title);
    void multipleUsers(bool multiple);
    void logsCopied(const QString& path);
    void logsError(const QString& message);
    void waiting(int seconds);
    void mfaRequested();
    void startPaused(bool startPaused);
    void mfaEnabled(bool enabled);
    void authLevelChanged(int authLevel, const QString& email);
    void updateServers(const QString& auth, const QString& api);
    // The core took a command (its acknowledgement, code 4).
    void commandAcknowledged(int command);

public slots:
    void sendStatusRequest();
    void timeoutLogCollect();
    void sendConnectToVPNRequest();
    void sendDisconnectFromVPNRequest(int minutes = -1);
    void sendReconnect();
    void sendLogLevel(int level);
    void sendPauseBeats(bool pause);
    void sendPauseLZT(bool pause, int minutes = -1);
    void sendRegistration(const QString& pin, const QString& deployKey);
    void sendGetRegistrationResult();
    void sendRetryNow();
    void sendQuit();
    void sendZipLogs();
    void disconnectFromCore();
    void disconnectFromCoreCleanup(bool resetConnected = true);
    void sendIdentityRequest();
    void sendSignOut();
    void sendOpenGLMissing();
    bool sendUnlock();
    void sendUninstall();
    VPNServiceManager::operationResult getOperationResult(VPNServiceManager::commands c, int seconds);

private slots:
    void socket_readyRead();
    void socket_connected();
    void socket_disconnected();
    void socket_error(QAbstractSocket::SocketError socketError);
    void connToCoreService();

private:
    struct ReadState;

    void sendCommand(QJsonObject object);
    // Waits for a connection; false (after its log line) when the process is
    // exiting or the wait limit passed.
    bool waitForConnection(const char* exitText, const char* sender);
    bool refuse(const char* refusalText, const char* sender);
    void handleLines(const QStringList& lines, ReadState& read);
    void keepFragment(const QString& line);
    void handleNotification(const QJsonObject& record, const QString& line, ReadState& read);
    void applyVpnState(int state);
    void runServiceCommand(const QString& commandLine, const char* what);
    bool peerIsTrusted();
    void endLogCollect();

    QPointer<QTcpSocket> mSocket;
    int mPort = 0;
    int mVpnState = 0;
    bool mConnected = false;
    bool mWasDisconnected = false;
    QTimer* mReconnectTimer = nullptr;
    QTimer* mReceiveTimer = nullptr;
    bool mShuttingDown = false;
    QTimer* mStatusTimer = nullptr;
    QTimer* mLogCollectTimer = nullptr;
    QString mCoreVersion;
    QString mPendingText;
    int mAuthLevel = -1;
    int mStartPaused = -1;
    int mPhase = -1;
    int mPhaseStep = -1;
    QString mQuality;
    std::array<std::atomic<int>, kCommandCount> mOperationResults;
    std::atomic<bool> mLogCollectPending{false};
    int mLogCollectTicks = 0;
};
