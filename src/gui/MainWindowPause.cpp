// Pausing the tunnel, what the core says when the program (re)connects to
// it, the messages of a second program start and the update relaunch.
#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/ConfirmWidget.h"
#include "gui/LogLines.h"
#include "gui/MainWindow.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "platform/registry/AppSettings.h"

#include <QLineEdit>
#include <QMoveEvent>
#include <QMutexLocker>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

using kyv::platform::AppSettings;

using guilog::debug;
using guilog::info;
using guilog::warn;

namespace {

// Keeps the pause state of the tunnel and acts on it: pauseVPN sets mPause and may start a timer
// that ends the pause, while onConnectedToCore and the "reconnect" message read mPause before they
// choose what to do. onStartPaused records whether the start was a paused one, which decides if
// pauseVPN has to send a disconnect request. The other slots serve a second program start, the
// relaunch for an update and the saving of the window's position.
int pauseMinuteMs = 60000;

} // namespace

// A new length counts for timers started afterwards; one already running keeps its interval.
void MainWindow::setPauseMinuteMs(int ms)
{
    pauseMinuteMs = ms;
}

void MainWindow::pauseVPN(int minutes)
{
    // A call made from within the steps below returns here, before it reaches the mutex.
    if (mPausing)
        return;
    info(QStringLiteral("Pausing for %1 minutes").arg(minutes));
    mConfirm->hide();
    QMutexLocker lock(&mPauseMutex);
    if (mPausing)
        return;
    mPausing = true;
    mPause = true;
    mConnectWanted = false;
    // After a paused start the state goes straight to disconnected, and no disconnect request is
    // sent further down.
    setGUIState(mStartPaused ? guiStateDisconnected : guiStateDisconnecting);
    if (minutes > 0) {
        if (!mPauseTimer) {
            // The window owns it, so it goes with the window.
            mPauseTimer = new QTimer(this);
            mPauseTimer->setSingleShot(true);
            connect(mPauseTimer, &QTimer::timeout, this, &MainWindow::checkEnabledToolButton);
        }
        // With 60000 ms to the minute, a pause of 5 minutes waits 300000 ms. Starting a running
        // timer restarts it, so a second timed pause replaces the first one's wait.
        mPauseTimer->start(minutes * pauseMinuteMs);
    }
    if (!mStartPaused)
        VPNServiceManager::instance()->sendDisconnectFromVPNRequest(minutes);
    mPausing = false;
}

void MainWindow::onStartPaused(bool startPaused)
{
    // The first report alone counts: a later one would overwrite mConnectWanted, which pauseVPN
    // sets too.
    if (mStartPausedKnown)
        return;
    mStartPaused = startPaused;
    mConnectWanted = !startPaused;
    mStartPausedKnown = true;
}

void MainWindow::onConnectedToCore()
{
    VPNServiceManager* core = VPNServiceManager::instance();
    if (!webGuiEnabled)
        core->sendOpenGLMissing();
    // A result lost while the program was away from the core comes again.
    // The PIN counts as onFinishClicked sent it, trimmed.
    const int pinLength = static_cast<int>(ui->pinLineEdit->text().trimmed().size());
    // The result is asked for only while a registration is waiting: the button is disabled and the
    // PIN, trimmed, has 4 or 6 characters.
    if (mGuiState == guiStateRegistering && !ui->saveButton->isEnabled() && (pinLength == 4 || pinLength == 6))
        core->sendGetRegistrationResult();
    if (mExiting) {
        warn("Not telling core to connect to vpn because we are exiting");
    } else if (mPause) {
        warn("Not telling core to connect to vpn because we are paused");
    } else if (!getUDID().isEmpty()) {
        connectToVPN();
        if (Log::levelSetByUser())
            core->sendLogLevel(Log::logLevel());
    } else {
        warn("Not telling core to connect to vpn because we don't have UDID");
    }
}

void MainWindow::onVpnIPChanged(const QString& ip)
{
    mTunnelAddress = ip;
}

void MainWindow::messageReceived(const QString& message)
{
    debug(QStringLiteral("Message from other instance of application received: %1").arg(message));
    if (message == "show") {
        showWindow();
    } else if (message == "quit") {
        shutDown();
    } else if (message.startsWith("loglevel")) {
        // One ASCII digit; anything else reads as 0.
        const QChar digit = message.size() > 8 ? message.at(8) : QChar();
        // So "loglevel3" gives 3, "loglevel12" gives 1, and "loglevel" alone gives 0.
        const int level = digit >= '0' && digit <= '9' ? digit.digitValue() : 0;
        warn(QStringLiteral("logging message received with value %1").arg(level));
        Log::setLogLevel(level, true);
        VPNServiceManager::instance()->sendLogLevel(level);
    } else if (message == "reconnect") {
        if (mPause)
            ui->saseEnableToolButton->setChecked(true);
        else
            refreshClicked();
    }
}

void MainWindow::onPerformUpdate()
{
    if (mRelaunching) {
        debug("User clicked update link again, but we are already relaunching, so ignoring");
        return;
    }
    mRelaunching = true;
    info("Setting showUI flag");
    // Stored before the relaunch, so that the setting is already in place when the next program
    // starts.
    AppSettings(AppSettings::Scope::User).setValue("showUI", "1");
    info("Update and reconnect clicked, telling core to quit");
    VPNServiceManager::instance()->sendQuit();
    relaunchWithReplace();
}

void MainWindow::moveEvent(QMoveEvent* event)
{
    // The text has the form Qt's own settings use for a point, such as "@Point(120 80)".
    AppSettings(AppSettings::Scope::User).setValue("pos", QStringLiteral("@Point(%1 %2)").arg(pos().x()).arg(pos().y()).toStdString());
    QMainWindow::moveEvent(event);
}
