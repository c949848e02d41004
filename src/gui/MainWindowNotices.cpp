// The main window's answers to the core's notices and the user's choices
// about LAN ZeroTrust, identity verification and registration, and its
// periodic and countdown slots.
#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "corelib/KYVProductNames.h"
#include "gui/ConfirmWidget.h"
#include "gui/FTUWidget.h"
#include "gui/GuiTexts.h"
#include "gui/LoginAddress.h"
#include "gui/LogLines.h"
#include "gui/MainWindow.h"
#include "gui/MenuWidget.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "gui/WhiteLabel.h"
#include "platform/host/WinPath.h"
#include "platform/registry/AppSettings.h"
#include "platform/shell/Shell.h"

#include <QFrame>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMutexLocker>
#include <QPushButton>
#include <QSvgWidget>
#include <QTimer>
#include <QToolButton>

#include <iostream>

using kyv::platform::AppSettings;

using guilog::debug;
using guilog::info;
using guilog::logError;
using guilog::warn;

namespace {

// Not constants, because setNoticeIntervals can replace them. With these values a pause is counted
// in real minutes, and the identity is asked for every 15 seconds over 10 minutes, about 40 times.
int minuteMs = 60000;
int identityPollMs = 15000;
int identityPollLengthMs = 600000;

// The core sends "errorCode" as a decimal string, or as a number of its own.
int errorCodeOf(const QJsonValue& value)
{
    // "12" gives 12 and a text that is no number gives 0. A missing member also ends as 0, which
    // registrationError handles in its default case.
    if (value.isString())
        return value.toString().toInt();
    if (value.isDouble())
        return value.toInt();
    return 0;
}

} // namespace

// Takes effect for timers started afterwards; one that is already running keeps the interval it
// was started with.
void MainWindow::setNoticeIntervals(int minute, int identityPoll, int identityPollLength)
{
    minuteMs = minute;
    identityPollMs = identityPoll;
    identityPollLengthMs = identityPollLength;
}

// Any value but 0 shows the toggle, but only exactly 1 sets mLztEnabled, and lztToolButtonClicked
// ignores clicks without it.
void MainWindow::onLZTEnabled(int enabled, const QString& message)
{
    debug(QStringLiteral("onLZTEnabled called with enabled %1 and message %2").arg(enabled).arg(message));
    mLztEnabled = enabled == 1;
    if (enabled != 0) {
        ui->lztToolButton->show();
    } else {
        // Runs first because it may write the label and the toggle icon itself. It uses the
        // message only if enforcement was on until now, so the message is set again below to cover
        // the other case.
        onLZTEnforcing(0, QString(), message);
        if (!message.isEmpty())
            ui->lztSubLabel->setText(message);
        debug("onLZTEnabled: hiding lzt toggle");
        ui->lztToolButton->hide();
        ui->lztToolButton->setIcon(mToggleMidIcon);
    }
    // Whether the card shows at all depends on the subscription, not on the enabled value just
    // received.
    ui->lztFrame->setVisible(mLztSubscribed);
}

void MainWindow::onLZTCanDisable(int can)
{
    mCanDisableLZT = can == 1;
    if (can != 0) {
        debug("onLZTCanDisable: lzt showing lzt toggle");
        ui->lztToolButton->show();
        ui->lztToolButton->setEnabled(true);
    } else {
        debug("onLZTCanDisable: lzt hiding lzt toggle");
        ui->lztToolButton->hide();
        ui->lztToolButton->setEnabled(false);
    }
}

void MainWindow::onLZTEnforcing(int enforcing, const QString& resumeTimeT, const QString& message)
{
    debug(QStringLiteral("lzt enforcing: %1 RT: %2 OM: %3").arg(enforcing).arg(resumeTimeT, message));
    // Stores the new state and returns the old one in a single atomic step. The old one is needed
    // below to tell a fresh stop from a repeated notice.
    const bool wasEnforcing = mLztEnforcing.exchange(enforcing == 1);
    if (enforcing != 0) {
        // With a resume time left over, the next onceAMinute would write its countdown over
        // "Enforcing".
        mLztResumeTime = QDateTime();
        ui->lztGradientWidget->setStyleSheet(kCardHeaderGradientStyle);
        ui->lztStateIcon->load(kLztOnImage);
        ui->lztSubLabel->setText("Enforcing");
        if (mCanDisableLZT) {
            ui->lztToolButton->show();
            ui->lztToolButton->setIcon(mToggleOnIcon);
        } else {
            debug("onLZTENforcing: hiding lzt toggle");
            ui->lztToolButton->hide();
        }
    } else {
        ui->lztGradientWidget->setStyleSheet(kCardHeaderGreyStyle);
        ui->lztStateIcon->load(kLztOffImage);
        if (!resumeTimeT.isEmpty()) {
            // The resume time arrives as seconds since 1970 in UTC. onceAMinute is called directly
            // so that the label shows the remaining time now and not at the next tick.
            mLztResumeTime = QDateTime::fromSecsSinceEpoch(resumeTimeT.toLongLong(), Qt::UTC);
            onceAMinute();
        } else if (wasEnforcing) {
            // Reached only when enforcement has just stopped; a repeated notice leaves the label
            // as it is, so a more exact text is not overwritten.
            ui->lztSubLabel->setText(message.isEmpty() ? QStringLiteral("Temporarily Disabled") : message);
        }
        ui->lztToolButton->setIcon(mToggleMidIcon);
    }
    updateWindowIcon();
}

void MainWindow::onLZTUpdating()
{
    ui->lztSubLabel->setText("Updating...");
    // Without a resume time onceAMinute leaves the label alone, so "Updating..." stays until
    // another notice changes it.
    mLztResumeTime = QDateTime();
}

// Puts the card back to its enforcing look and state through the same path as a core notice;
// nothing is sent to the core from here.
void MainWindow::keepLZTActive()
{
    onLZTEnforcing(1, QString(), QString());
}

// Switching on happens at once, while switching off goes through a confirmation and needs the
// core's permission to disable.
void MainWindow::lztToolButtonClicked()
{
    if (!mLztEnabled)
        return;
    if (!mLztEnforcing) {
        debug("LZT not enforcing, so telling core to enforce it");
        // Shown ahead of the core's answer; onLZTEnforcing sets the icon again when the core
        // reports.
        ui->lztToolButton->setIcon(mToggleOnIcon);
        enableLZT();
        return;
    }
    if (!mCanDisableLZT) {
        debug("LZT clicked, but canDisableLZT is false, so doing nothing");
        return;
    }
    confirmDisableLZT();
}

// Zero or fewer minutes start no timer here, but the core is still told, with the number as given.
void MainWindow::pauseLanZeroTrust(int minutes)
{
    mConfirm->hide();
    if (minutes > 0) {
        if (!mLztPauseTimer) {
            // The window's own: it outlives any panel, the program reuses it
            // for every pause, and it goes with the window (a parentless one
            // was left behind at exit).
            mLztPauseTimer = new QTimer(this);
            mLztPauseTimer->setSingleShot(true);
            connect(mLztPauseTimer, &QTimer::timeout, this, &MainWindow::enableLZT);
        }
        // Starting a running timer restarts it, so a second pause replaces the first: 30 minutes
        // asked for after 10 have passed end 30 minutes from now. The product must fit an int,
        // which at 60000 ms a minute means at most 35791 minutes.
        mLztPauseTimer->start(minutes * minuteMs);
    }
    VPNServiceManager::instance()->sendPauseLZT(true, minutes);
}

// Sign-in happens outside the program, so the result is learned by asking the core for the
// identity again and again until the poll length has run out.
void MainWindow::launchExternalMFA()
{
    QString address;
    {
        // onSetServers changes the host under the same mutex. The lock covers only the building of
        // the address and is released before the shell is called.
        QMutexLocker lock(&mHostMutex);
        address = LoginAddress::build(getUDID(), mLocalUserName, mAuthHost);
    }
    kyv::platform::Shell::open(address.toStdString());
    // Must come before the new timer is stored, since the member holds just one and an earlier
    // poll could no longer be reached through it.
    stopPollIdentityTimer();
    mIdentityPollTimer = new QTimer(this);
    connect(mIdentityPollTimer, &QTimer::timeout, VPNServiceManager::instance(), &VPNServiceManager::sendIdentityRequest);
    mIdentityPollTimer->start(identityPollMs);
    QTimer::singleShot(identityPollLengthMs, Qt::CoarseTimer, this, &MainWindow::stopPollIdentityTimer);
}

void MainWindow::onAuthorized(const QString& email)
{
    mEmail = email;
    // Asks for the identity straight away instead of waiting for a poll.
    VPNServiceManager::instance()->sendIdentityRequest();
    hideMfaWidget();
}

void MainWindow::mfaEnabled(bool enabled)
{
    mMfaEnabled = enabled;
    ui->mfaFrame->setVisible(enabled);
    // Follows the change of visibility, because the MFA card takes part in the layout.
    updateCardBackGeometry();
    ui->ftuWidget->setMfaEnabled(enabled);
}

void MainWindow::onMfaStateSubLabelLinkActivated(const QString& url)
{
    if (url == "signout")
        VPNServiceManager::instance()->sendSignOut();
}

void MainWindow::onFinishClicked()
{
    // Spaces around the PIN are dropped before its length is checked, so " 1234 " counts as 4
    // characters.
    const QString pin = ui->pinLineEdit->text().trimmed();
    if (pin.isEmpty()) {
        ui->pinLineEdit->setStyleSheet(kPinEditErrorStyle);
        return;
    }
    if (pin.size() == 4 || pin.size() == 6) {
        ui->resultsLabel->clear();
        ui->saveButton->setText(kRegisteringText);
        // Prevents a second registration while one is pending. registrationError enables the
        // button again for every code except 3.
        ui->saveButton->setEnabled(false);
        VPNServiceManager::instance()->sendRegistration(pin, QString());
        return;
    }
    ui->pinLineEdit->setStyleSheet(kPinEditErrorStyle);
    ui->resultsLabel->setText("Pin must be 4 or 6 digits");
}

// Sorts the core's answer into three: unusable text, an identifier that completes the
// registration, or an error. Unusable answers are shown to the user with the general text and
// logged in full.
void MainWindow::onRegistrationResult(const QString& result)
{
    const QJsonDocument document = QJsonDocument::fromJson(result.toUtf8());
    // An array or a bare value is no registration answer either.
    if (!document.isObject()) {
        registrationError(KYVProductNames::kRegistrationErrorText, 0);
        logError(QStringLiteral("Error from registration end point, no json data or invalid data in response: %1").arg(result));
        return;
    }
    const QJsonObject answer = document.object();
    // An identifier that is not a text, or an empty one, registers nothing:
    // showing it as linked would leave the device on the PIN page for good.
    for (const char* name : {"UDID", "udid"}) {
        if (!answer.contains(name))
            continue;
        const QJsonValue udid = answer.value(name);
        if (!udid.isString() || udid.toString().isEmpty()) {
            registrationError(KYVProductNames::kRegistrationErrorText, 0);
            logError(QStringLiteral("Error from registration end point, no json data or invalid data in response: %1").arg(result));
            return;
        }
        // Stored before registered() runs, since that derives the window's state anew and should
        // find the device already linked.
        setLocalUDID(udid.toString());
        registered(answer.value("ovpn").toString());
        return;
    }
    QString message = answer.value("Message").toString();
    // "error" is only a fallback, used when "Message" is missing, empty or not a string.
    if (message.isEmpty() && answer.contains("error"))
        message = answer.value("error").toString();
    const int code = errorCodeOf(answer.value("errorCode"));
    logError(QStringLiteral("registration error message: %1").arg(message));
    std::cout << message.toStdString() << std::endl;
    // This one text sends the window to the registering state instead of being shown as an error;
    // the comparison is exact, including case.
    if (message == "Error or bad UDID")
        setGUIState(guiStateRegistering);
    else
        registrationError(message, code);
}

// Outside registration a failed command changes nothing here. During it, code 0 takes the default
// case, which makes the button usable for another try.
void MainWindow::onCommandError()
{
    if (mGuiState == guiStateRegistering)
        registrationError(KYVProductNames::kRegistrationErrorText, 0);
}

// Refreshes two unrelated things, the logo and the pause countdown. onLZTEnforcing also calls it
// directly, so it must bear being run at any moment, not just once a minute.
void MainWindow::onceAMinute()
{
    const AppSettings settings(AppSettings::Scope::Machine);
    if (WhiteLabel::isEnabled()) {
        if (!mLogoShown)
            debug("Checking to see if there's a LogoFilename set because WhiteLabel is enabled.");
        mLogoShown = true;
        const QString file = QString::fromStdString(settings.value("LogoFilename").value_or(std::string()));
        debug("Loading whitelabel logo file");
        // Emptied first, so that a missing name or a failed load clears the label instead of
        // leaving the previous logo.
        mLogoImage = QImage();
        if (!file.isEmpty())
            mLogoImage.load(QString::fromStdString(kyv::platform::WinPath::toHost(file.toStdString()).string()));
        ui->logoLabel->setPixmap(mLogoImage.isNull() ? QPixmap() : QPixmap::fromImage(mLogoImage.scaledToHeight(36, Qt::SmoothTransformation)));
        ui->logoLabel->show();
        debug("Done loading whitelabel logo file");
    } else if (mLogoShown) {
        debug("WhiteLabel isn't enabled, so hiding logo label");
        mLogoShown = false;
        ui->logoLabel->hide();
    }
    if (mLztResumeTime.isNull())
        return;
    // Whole minutes, with the rest dropped: 150 seconds give 2, and 59 seconds already give 0,
    // which counts as the end of the pause.
    const qint64 minutes = QDateTime::currentDateTimeUtc().secsTo(mLztResumeTime) / 60;
    debug(QStringLiteral("LZT Paused for %1 minutes").arg(minutes));
    if (minutes <= 0) {
        if (mLztEnabled)
            ui->lztSubLabel->setText("Enabling...");
        // Ends the countdown, so later ticks no longer touch the label.
        mLztResumeTime = QDateTime();
    } else if (minutes <= 60) {
        // Exactly 60 still reads "Disabled for 60m"; 61 becomes "1h 1m" and 135 becomes "2h 15m".
        ui->lztSubLabel->setText(QStringLiteral("Disabled for %1m").arg(minutes));
    } else {
        ui->lztSubLabel->setText(QStringLiteral("Disabled for %1h %2m").arg(minutes / 60).arg(minutes % 60));
    }
}

void MainWindow::onNoInternet(int seconds)
{
    if (mGuiState == guiStateExiting || mPause) {
        debug("Not showing no internet because we are exiting or paused");
        return;
    }
    // The menu is told even if a countdown is already running; the tests below only guard the main
    // window's own page.
    mMenu->onAnalyzerFailed(kNoConnectionTitle, kNoConnectionRetryLinkText, true);
    // A further notice does not restart a running countdown. One from onWaiting has priority too,
    // so the two never compete for the window from here.
    if (mNoInternetSeconds > 0) {
        debug("Not showing no internet because we are already counting down");
        return;
    }
    if (mWaitSeconds > 0) {
        debug("Not showing no internet because already counting down from 429");
        return;
    }
    // Zero means there is nothing to count down: the window goes back to the state the VPN gives
    // it.
    if (seconds == 0) {
        setGUIStateFromVPNState(false);
        dropNoInternetTimer();
        return;
    }
    // dropNoInternetTimer clears the count too, so it goes first.
    dropNoInternetTimer();
    mNoInternetSeconds = seconds;
    setGUIState(guiStateNoInternet);
    // Called once by hand, because the timer's first tick comes only after a full second.
    updateNoInternetLabel();
    mNoInternetTimer = new QTimer(this);
    connect(mNoInternetTimer, &QTimer::timeout, this, &MainWindow::updateNoInternetLabel);
    mNoInternetTimer->start(1000);
}

void MainWindow::onWaiting(int seconds)
{
    if (seconds <= 0) {
        warn("Retry-After <= 0 sent somehow, ignoring.");
        return;
    }
    // A new wait replaces the one in progress, and restarting the timer gives its first second
    // full length. While the count is above 0, onNoInternet starts no countdown of its own.
    mWaitSeconds = seconds;
    mWaitTimer->start(1000);
}

void MainWindow::onSetServers(const QString& auth, const QString& api)
{
    info("setting auth server: " + auth + " and api server: " + api);
    // Guards the hosts against a reader such as launchExternalMFA. An empty name means no change,
    // so one server can be set without losing the other.
    QMutexLocker lock(&mHostMutex);
    if (!auth.isEmpty())
        mAuthHost = auth;
    if (!api.isEmpty())
        mApiHost = api;
}

void MainWindow::onLogLevelChanged(int level)
{
    VPNServiceManager::instance()->sendLogLevel(level);
}
