// The main window's conversation with the core after start-up: the user's
// name, the status request, the data volume, the identity level, the
// confirmations of a pause, of disabling LAN ZeroTrust and of the exit.
#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "corelib/VTProcess.h"
#include "gui/ConfirmWidget.h"
#include "gui/GuiTexts.h"
#include "gui/LogLines.h"
#include "gui/MainWindow.h"
#include "gui/MenuWidget.h"
#include "gui/MfaWebWidget.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "platform/registry/AppSettings.h"

#include <QLabel>
#include <QLocale>
#include <QMutexLocker>
#include <QPropertyAnimation>
#include <QSvgWidget>
#include <QTimer>
#include <QToolButton>

#include <cmath>

using kyv::platform::AppSettings;

using guilog::debug;
using guilog::info;
using guilog::warn;

namespace {

// Carries the exchange with the core once the window exists. constructedTimer finds the user's
// name and, given a UDID, calls connectToVPN, which asks the core for its state; bytesUpdated and
// authChanged turn reports into the data label and the identity line. The confirmation slots keep
// one order: showWindow first, because it resets the view, then the menu is closed, and then
// mConfirm is prepared and shown. getUDID reads the identifier from the settings when none is held
// and keeps it under mUdidMutex.
QString commandOutput(const char* commandLine)
{
    return QString::fromStdString(VTProcess::runCommand(commandLine));
}

// The value as the label prints it: three significant digits.
double roundedForLabel(double value)
{
    // The rounding goes through text: 1234 becomes "1.23e+03" and then 1230, and 999.7 becomes
    // 1000.
    return QString::number(value, 'g', 3).toDouble();
}

} // namespace

void MainWindow::constructedTimer()
{
    debug("MainWIndow::constructedTimer called");
    QString name = commandOutput("whoami /upn");
    // An account without a principal name makes whoami print an error.
    if (name.contains("ERROR:") || name.trimmed().isEmpty())
        name = commandOutput("whoami");
    // Trimming drops the line break that whoami prints after the name.
    mLocalUserName = name.trimmed();
    debug(QStringLiteral("Setting local username to: %1").arg(mLocalUserName));
    if (!mExiting && !getUDID().isEmpty())
        connectToVPN();
    else
        warn("Skipping constructedTimer because not registered or exiting");
}

// Asks the core for its state; connecting is the core's own decision.
void MainWindow::connectToVPN()
{
    if (mExiting || mVpnState == VPNServiceManager::Connected)
        return;
    debug("Asking core for vpn state");
    VPNServiceManager* core = VPNServiceManager::instance();
    // Without the core the state falls back to setting up. Applying routes is kept, as connecting
    // would be a step back. The request below is sent in each of these cases.
    if (mGuiState != guiStateSettingUp) {
        if (!core->isConnectedToCore())
            setGUIState(guiStateSettingUp);
        else if (mGuiState != guiStateApplyingRoutes)
            setGUIState(guiStateConnecting);
    }
    core->sendStatusRequest();
}

// The unit follows the rounded value, so that 999.7 bytes read "1 KB"
// rather than "1e+03 bytes".
void MainWindow::bytesUpdated(double in, double out)
{
    if (mVpnState != VPNServiceManager::Connected)
        return;
    mBytesSecured = in + out;
    // Written as a negated comparison so that NaN, which compares false with everything, returns
    // here too.
    if (!(mBytesSecured > 0))
        return;
    struct Unit {
        double size;
        const QString& format;
    };
    const Unit units[] = {{1e12, kDataSecuredTBFormat}, {1e9, kDataSecuredGBFormat}, {1e6, kDataSecuredMBFormat}, {1e3, kDataSecuredKBFormat}, {1, kDataSecuredBytesFormat}};
    const double rounded = roundedForLabel(mBytesSecured);
    // Sizes fall from row to row, so the first match is the largest unit that fits, and the bytes
    // row takes whatever is left. 999700 rounds to 1000000, matches the 1e6 row and prints as 1,
    // not as 1000 of the unit below.
    for (const Unit& unit : units) {
        if (rounded >= unit.size || unit.size == 1) {
            const double quotient = roundedForLabel(rounded / unit.size);
            // Past the top unit there is none to move to: a thousand and more
            // tera bytes are written out ("5000 TB", not "5e+03 TB").
            QLocale locale = QLocale::system();
            // Without this option a system locale may print 5000 with a separator between the
            // thousands.
            locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
            const bool beyondTop = &unit == &units[0] && quotient >= 1000;
            ui->saseSubLabel->setText(unit.format.arg(beyondTop ? locale.toString(quotient, 'f', 0) : locale.toString(quotient, 'g', 3)));
            return;
        }
    }
}

void MainWindow::authChanged(int authLevel, const QString& email)
{
    // The exchange stores the new level and returns the old one in a single step. The address and
    // the line are refreshed even when the level is unchanged, since the address may have changed
    // alone.
    const int before = mAuthLevel.exchange(authLevel);
    mEmail = email;
    updateMfaState();
    if (before == authLevel)
        return;
    stopPollIdentityTimer();
    loadShortcuts(true);
}

void MainWindow::checkEnabledToolButton()
{
    debug("CheckEnabledToolButton called");
    ui->saseEnableToolButton->setChecked(true);
    closeMenu();
    // The exchange also tells whether the flag was set, so the message is logged only when there
    // was a pause to clear.
    if (mPause.exchange(false))
        info("Setting mPause to false in checkEnabledToolButton");
}

void MainWindow::closeMenu()
{
    // At a negative x the menu counts as closed already, so a repeated call starts no second
    // animation.
    if (mMenu->x() < 0)
        return;
    mMenuCloseAnimation->start();
    ui->menuToolButton->setIcon(mMenuOffIcon);
}

void MainWindow::confirmPause()
{
    showWindow();
    debug("confirming pause");
    closeMenu();
    mConfirm->confirmVPNPause();
    mConfirm->show();
    shown();
}

void MainWindow::confirmDisableLZT()
{
    showWindow();
    debug("Confirmring disable LAN ZeroTrust");
    closeMenu();
    mConfirm->confirmLZTPause();
    mConfirm->show();
    shown();
}

void MainWindow::exitTriggered()
{
    showWindow();
    // This also enables the window again, in case showMFA had disabled it for a local sign-in.
    hideMfaWidget();
    onCloseShortcuts();
    debug("exit triggered, setting gui state to confirming exit");
    closeMenu();
    mConfirm->confirmExit();
    mConfirm->show();
    shown();
}

void MainWindow::enableLZT()
{
    debug("Re-enabling LZT");
    VPNServiceManager::instance()->sendPauseLZT(false);
}

void MainWindow::hideMFA()
{
    hideMfaWidget();
}

void MainWindow::hideMfaWidget()
{
    if (!webGuiEnabled || !mMfaWidget)
        return;
    mMfaWidget->hide();
    setEnabled(true);
    unsetCursor();
}

void MainWindow::hideMenu()
{
    closeMenu();
}

QString MainWindow::getUDID()
{
    // shortcutsAddress calls this with mHostMutex held, so mHostMutex must not be taken while
    // mUdidMutex is held, or two threads could block each other.
    QMutexLocker lock(&mUdidMutex);
    // A missing setting leaves the member empty and is looked up again on the next call, so an
    // identifier written later is still found.
    if (mUdid.isEmpty()) {
        if (const auto udid = AppSettings(AppSettings::Scope::Machine).value("UDID"))
            mUdid = QString::fromStdString(*udid);
    }
    return mUdid;
}

bool MainWindow::hasUDID()
{
    return !getUDID().isEmpty();
}

QString MainWindow::normalizeQuotes(QString text)
{
    const std::pair<char16_t, const char*> plain[] = {
        {u'\u2018', "'"}, {u'\u2019', "'"}, {u'\u275B', "'"}, {u'\u275C', "'"}, {u'\u201C', "\""}, {u'\u201D', "\""}, {u'\u275D', "\""}, {u'\u275E', "\""}, {u'\u2026', "..."}};
    // The ellipsis becomes three characters, so the text can grow; other characters stay as they
    // are.
    for (const auto& [typographic, replacement] : plain)
        text.replace(QChar(typographic), QLatin1String(replacement));
    return text;
}
