#pragma once

#include "common/vpnservicemanager/VPNServiceManager.h"

#include <QIcon>
#include <QMainWindow>
#include <QMutex>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>

class CardBackWidget;
class ConfirmWidget;
class MenuWidget;
class QLabel;
class QMovie;
class QPropertyAnimation;
class QTimer;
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

    ~MainWindow() override;

    // What the state machine shows, for the desktop program's tests.
    int guiStateNow() const { return mGuiState; }
    Ui_MainWindow* form() const { return ui.get(); }
    MenuWidget* menuPanel() const { return mMenu; }
    CardBackWidget* cardBack() const { return mCardBack; }
    ConfirmWidget* confirmPanel() const { return mConfirm; }

public slots:
    void messageReceived(const QString& message);

private slots:
    void resetStatus();
    void constructedTimer();
    void checkEnabledToolButton();
    void refreshClicked();
    void subscriptionData(const QString& jsonData);
    void resume();
    void on_pinButton_clicked();
    void showWindow();
    void vpnStateChanged(VPNServiceManager::vpnState state);
    void vpnStateWordChanged(VPNServiceManager::vpnGenericState word);
    void setGUIState(MainWindow::guiState state);
    void exitTriggered();
    void shutDown();
    void connectToVPN();
    void verifyFailed(bool failed);
    void showIPFailure();
    void updateNoInternetLabel();
    void whitelabelChanged();
    void updateWaitSeconds();
    void showMFA();
    void saseToolButtonToggled(bool checked);
    void pauseVPN(int minutes);
    void onConnectedToCore();
    void onFTUClosed();
    void onCleaningUp();
    void corePaused();

private:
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
    void onPinChanged();
    QString getUDID();

    std::unique_ptr<Ui_MainWindow> ui;
    std::atomic<bool> mPause{false};
    std::atomic<bool> mConnectWanted{true};
    std::atomic<bool> mExiting{false};
    double mBytesSecured = 0;
    QPointer<QTimer> mPauseTimer;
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
    std::atomic<bool> mPauseAllowed{true};
    QTimer* mWaitTimer = nullptr;
    std::atomic<int> mAuthLevel{1};
    int mLastStateWord = VPNServiceManager::wordDisconnected;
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
    bool mShortcutsEnabled = false;
    std::atomic<bool> mMfaEnabled{false};
    std::atomic<bool> mSubscriptionReceived{false};
    QString mTunnelAddress;
    QIcon mToggleOnIcon;
    QIcon mToggleOffIcon;
    QIcon mToggleMidIcon;
    QIcon mRefreshIcon;
};
