#pragma once

#include "common/vpnservicemanager/VPNServiceManager.h"

#include <QDateTime>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>

#include <atomic>
#include <functional>
#include <memory>

class CardBackWidget;
class ConfirmWidget;
class MenuWidget;
class MfaWebWidget;
class QFrame;
class QLabel;
class QMovie;
class QMoveEvent;
class QPropertyAnimation;
class QPushButton;
class QSvgWidget;
class QTimer;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;
class Ui_MainWindow;

// The program's one window: the feature cards over the identity card, the
// registration, verify-failed, start-up and IP-failure pages, the slide-in
// menu and the panels laid over the cards. Its GUI state follows the core's
// VPN state and status word; setGUIState is the one place that changes it.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    enum guiState {
        guiStateDisconnected = 0,
        guiStateConnecting = 1,
        guiStateConnected = 2,
        guiStateDisconnecting = 3,
        guiStateExiting = 4,
        guiStateRegistering = 5,
        guiStateInactive = 6,
        guiStateCorePaused = 7,
        guiStateIPFailure = 8,
        guiStateNoInternet = 9,
        guiStateCleaningUp = 10,
        guiStateSettingUp = 11,
        guiStateApplyingRoutes = 12,
    };
    Q_ENUM(guiState)

    // The process-wide window, created on the first call; none once deleted.
    static MainWindow* instance(const QString& pin = {}, const QString& deployKey = {});
    static bool instanceExists();
    static bool isExiting();
    static void destroyInstance();

    static QString guiStateToString(int state);
    // The authentication and API hosts the window starts with, from the
    // product's "testMode" and "veltoInternal" settings.
    static void startHosts(QString& authHost, QString& apiHost);
    // For tests, before the window is made: the periods of the minute and
    // developer-switch timers.
    static void setTimerIntervals(int onceAMinuteMs, int devModeMs);
    // For tests: the length of a minute of a LAN ZeroTrust pause, and the
    // period and length of the identity poll after a browser sign-in.
    static void setNoticeIntervals(int minuteMs, int identityPollMs, int identityPollLengthMs);
    // For tests: the length of a minute of a tunnel pause.
    static void setPauseMinuteMs(int ms);
    // For tests: the clock (Unix seconds) that spaces the shortcuts loads.
    static void setShortcutsClock(std::function<qint64()> nowSeconds);
    // The first wait before a failed shortcuts page is loaded again; each
    // further failure doubles it up to the longest.
    static constexpr int kShortcutsRetryFirstMs = 1000;
    static constexpr int kShortcutsRetryLongestMs = 120000;
    static QString normalizeQuotes(QString text);

    ~MainWindow() override;

    // What the state machine shows, for the desktop program's tests.
    int guiStateNow() const { return mGuiState; }
    bool verified() const { return mVerified; }
    Ui_MainWindow* form() const { return ui.get(); }
    MenuWidget* menuPanel() const { return mMenu; }
    CardBackWidget* cardBack() const { return mCardBack; }
    ConfirmWidget* confirmPanel() const { return mConfirm; }
    QString localUserName() const { return mLocalUserName; }
    QString authHost() const;
    QString apiHost() const;
    double bytesSecured() const { return mBytesSecured; }
    int authLevel() const { return mAuthLevel; }
    QTimer* onceAMinuteTimer() const { return mOnceAMinuteTimer; }
    QTimer* devModeTimer() const { return mDevModeTimer; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

signals:
    void ssoEnabledChanged(bool newValue);

public slots:
    void messageReceived(const QString& message);

private slots:
    void onFTUClosed();
    void onCardBackClosed();
    void resetStatus();
    void constructedTimer();
    void checkEnabledToolButton();
    void refreshClicked();
    void homeData(const QString& jsonData);
    void subscriptionData(const QString& jsonData);
    void bytesUpdated(double in, double out);
    void onPerformUpdate();
    void menuToolButtonToggled(bool checked);
    void resume();
    void onFinishClicked();
    void onPinChanged();
    void on_pinButton_clicked();
    void showWindow();
    void vpnStateChanged(VPNServiceManager::vpnState state);
    void vpnStateWordChanged(VPNServiceManager::vpnGenericState word);
    void setGUIState(MainWindow::guiState state);
    void exitTriggered();
    void shutDown();
    void shutDownQuick();
    void userShutDown();
    void connectToVPN();
    void onVpnIPChanged(const QString& ip);
    void verifyFailed(bool failed);
    void quit();
    void corePaused();
    void showIPFailure();
    void onRegistrationResult(const QString& result);
    void onCommandError();
    void onNoInternet(int seconds);
    void updateNoInternetLabel();
    void enableLZT();
    void confirmDisableLZT();
    void confirmPause();
    void hideMenu();
    void onCleaningUp();
    void keepLZTActive();
    void whitelabelChanged();
    void onceAMinute();
    void onSetServers(const QString& auth, const QString& api);
    void onLogLevelChanged(int level);
    void onWaiting(int seconds);
    void updateWaitSeconds();
    void updateDevMode();
    void showMFA();
    void stopPollIdentityTimer();
    void setLocalUDID(const QString& udid);
    void registered(const QString& ovpn);
    void registrationError(const QString& message, int errorCode);
    void hideMFA();
    void onStartPaused(bool startPaused);
    void authChanged(int authLevel, const QString& email);
    void mfaEnabled(bool enabled);
    void onShowMore();
    void onCloseShortcuts();
    void shortcutsLoadFinished(bool ok);
    void onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus terminationStatus, int exitCode);
    void onMfaStateSubLabelLinkActivated(const QString& url);
    void onUtilityToolButtonToggled(bool checked);
    void onNotificationCountChanged(int count);
    void onAuthorized(const QString& email);
    void onLZTEnabled(int enabled, const QString& message);
    void onLZTCanDisable(int can);
    void onLZTEnforcing(int enforcing, const QString& resumeTimeT, const QString& message);
    void onLZTUpdating();
    void saseToolButtonToggled(bool checked);
    void lztToolButtonClicked();
    void launchExternalMFA();
    void pauseVPN(int minutes);
    void pauseLanZeroTrust(int minutes);
    void onConnectedToCore();
    QString getUDID();

private:
    // The window's tests reach the members that later work drives (the
    // pause timer, the endpoint card's switch) directly.
    friend class MainWindowTest;
    friend class ServicesTest;
    friend class EndsAccess;
    friend class WebWindowTest;
    friend class NoticesTest;
    friend class HomeTest;
    friend class PauseTest;
    friend class ShortcutsTest;

    MainWindow();

    void setGUIStateFromVPNState(bool force);
    void setPageForGUIState(int state);
    void applyStateEffects(int state, const QString& name);
    void reconnectDecision();
    void dropPauseTimer();
    void dropNoInternetTimer();
    void showToggle(const QIcon& icon, bool checked);
    void updateRefreshSpacer();
    void updateWindowIcon();
    void shown();
    void updateMfaState();
    void loadShortcuts(bool force);
    QUrl shortcutsAddress();
    void applyShortcutsHtml(const QString& html);
    void showShortcuts(bool visible);
    void updateCardBackGeometry();
    void relaunchWithReplace();
    bool hasUDID();
    void closeMenu();
    void hideMfaWidget();
    void buildWebElements();
    void terminateProcess(qint64 pid);
    void cardHover(QWidget* card, QSvgWidget* more, QEvent* event, int page);

    std::unique_ptr<Ui_MainWindow> ui;
    std::atomic<bool> mPause{false};
    std::atomic<bool> mConnectWanted{true};
    std::atomic<bool> mExiting{false};
    std::atomic<bool> mPausing{false};
    QMutex mPauseMutex;
    std::atomic<bool> mRelaunching{false};
    QIcon mMenuOffIcon;
    QIcon mMenuOnIcon;
    QIcon mUtilityOffIcon;
    QIcon mUtilityOnIcon;
    double mBytesSecured = 0;
    QPointer<QTimer> mPauseTimer;
    QPointer<QTimer> mLztPauseTimer;
    int mVpnState = VPNServiceManager::Connecting;
    int mGuiState = guiStateSettingUp;
    QMutex mUdidMutex;
    QString mUdid;
    QPropertyAnimation* mMenuOpenAnimation = nullptr;
    QPropertyAnimation* mMenuCloseAnimation = nullptr;
    CardBackWidget* mCardBack = nullptr;
    ConfirmWidget* mConfirm = nullptr;
    MenuWidget* mMenu = nullptr;
    QLabel* mNotificationBadge = nullptr;
    MfaWebWidget* mMfaWidget = nullptr;
    QWebEngineView* mShortcutsView = nullptr;
    QWebEnginePage* mShortcutsPage = nullptr;
    QFrame* mLargeShortcutsFrame = nullptr;
    QWebEngineView* mLargeShortcutsView = nullptr;
    QWebEnginePage* mLargeShortcutsPage = nullptr;
    QPushButton* mBackButton = nullptr;
    QWebEngineProfile* mWebProfile = nullptr;
    QTimer* mOnceAMinuteTimer = nullptr;
    std::atomic<bool> mPauseAllowed{true};
    QTimer* mDevModeTimer = nullptr;
    QTimer* mWaitTimer = nullptr;
    QString mLocalUserName;
    QString mEmail;
    std::atomic<int> mAuthLevel{1};
    std::atomic<bool> mVerified{true};
    mutable QMutex mHostMutex;
    QString mAuthHost;
    QString mApiHost;
    int mLastStateWord = VPNServiceManager::wordDisconnected;
    QPointer<QTimer> mIdentityPollTimer;
    QMovie* mStartupMovie = nullptr;
    std::atomic<bool> mEndpointCardActive{true};

    bool mStartPausedKnown = false;
    bool mStartPaused = false;
    int mNoInternetSeconds = 0;
    QPointer<QTimer> mNoInternetTimer;
    int mWaitSeconds = 0;
    std::atomic<bool> mSaseSubscribed{false};
    std::atomic<bool> mEndpointSubscribed{false};
    std::atomic<bool> mLztSubscribed{false};
    std::atomic<bool> mSiemSubscribed{false};
    std::atomic<bool> mLztEnforcing{false};
    std::atomic<bool> mLztEnabled{false};
    std::atomic<bool> mCanDisableLZT{false};
    QDateTime mLztResumeTime;
    bool mLogoShown = false;
    QImage mLogoImage;
    bool mShortcutsEnabled = false;
    bool mShortcutsVisible = false;
    qint64 mLastShortcutsLoad = 0;
    QTimer* mShortcutsRetryTimer = nullptr;
    int mShortcutsRetryMs = kShortcutsRetryFirstMs;
    bool mLocalSsoVerify = false;
    QString mUserDeviceName;
    std::atomic<bool> mMfaEnabled{false};
    std::atomic<bool> mSubscriptionReceived{false};
    QString mTunnelAddress;
    QIcon mToggleOnIcon;
    QIcon mToggleOffIcon;
    QIcon mToggleMidIcon;
    QIcon mRefreshIcon;
};
