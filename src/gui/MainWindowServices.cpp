// The main window's services, each answering one input: the subscription's
// cards, the identity line and the core's request for a sign-in, the check
// of the shortcuts page, placement and bringing the window up, branding, and
// the developer switch with a moved core port.
#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/CardBackWidget.h"
#include "gui/DeveloperSwitch.h"
#include "gui/GuiTexts.h"
#include "gui/LoginAddress.h"
#include "gui/LogLines.h"
#include "gui/MainWindow.h"
#include "gui/MfaWebWidget.h"
#include "gui/ShortcutsTitle.h"
#include "gui/StyleHelpers.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "gui/WhiteLabel.h"
#include "platform/registry/AppSettings.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMutexLocker>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QStackedWidget>
#include <QSvgWidget>
#include <QTimer>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <optional>

using kyv::platform::AppSettings;

using guilog::debug;
using guilog::info;
using guilog::logError;
using guilog::warn;

namespace {

// Answers single inputs to the window and turns each into something visible. subscriptionData
// stores the four card flags and sets the cards and labels from them, updateMfaState draws the
// identity line from mAuthLevel, mGuiState and mEmail, and showMFA opens the sign-in. A finished
// shortcuts load goes from shortcutsLoadFinished through an asynchronous read of the HTML to
// applyShortcutsHtml, which judges the title and calls showShortcuts; the flag kept there is later
// read by updateCardBackGeometry. The rest brings the window up, applies the branding and follows
// the core's published port.
const QRect kCardBackWithBottom(4, 60, 644, 258);
// Same corner and width as the other rectangle, but 68 pixels taller, for use when the bottom
// widget is hidden.
const QRect kCardBackAlone(4, 60, 644, 326);

// Whether any of the named booleans is true, read in order.
bool anyOf(const QJsonObject& object, std::initializer_list<const char*> names)
{
    // A missing name, or a value that is not a boolean, reads as false, so an empty object gives
    // false.
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return object.value(name).toBool(false); });
}

const char* jsonTypeName(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return "null";
    case QJsonValue::Bool:
        return "a boolean";
    case QJsonValue::Double:
        return "a number";
    case QJsonValue::String:
        return "a string";
    case QJsonValue::Array:
        return "an array";
    case QJsonValue::Object:
        return "an object";
    case QJsonValue::Undefined:
        break;
    }
    return "undefined";
}

// The core's published port; a value that is not a usable port counts as
// missing, as the client reads it.
std::optional<int> publishedCorePort()
{
    const auto text = AppSettings(AppSettings::Scope::Machine).value("winCoreListPort");
    if (!text)
        return std::nullopt;
    bool ok = false;
    // The whole text must be a decimal number from 1 to 65535: " 8080 " gives 8080, while "0",
    // "70000" and "80a" give nothing.
    const int port = QString::fromStdString(*text).trimmed().toInt(&ok);
    if (!ok || port <= 0 || port > 65535)
        return std::nullopt;
    return port;
}

} // namespace

// The document is parsed as it came: cleaning its quotes first would let a
// curly quote inside a value end the string early. The strings read from it
// are cleaned instead.
void MainWindow::subscriptionData(const QString& jsonData)
{
    if (mExiting)
        return;
    // Set before the parse, so it records that an answer came, even one that is rejected below.
    mSubscriptionReceived = true;
    info("Parsing subscription api response");
    const QJsonDocument document = QJsonDocument::fromJson(jsonData.toUtf8());
    if (!document.isObject()) {
        logError("subscription data is invalid json, ignoring");
        return;
    }
    const QJsonObject subscription = document.object();
    const char* const flags[] = {"sase", "endpoint", "lzt", "siem"};
    for (const char* key : flags) {
        // A missing flag ends the method before a member or a card has changed, so the window
        // stays as it was.
        if (!subscription.contains(key)) {
            // Both values go into one arg call, which fills the markers in a single pass, so a
            // "%2" inside the JSON text is left alone.
            logError(QStringLiteral("Error from subscription end point, no %2 in response: %1").arg(normalizeQuotes(jsonData), key));
            return;
        }
    }
    // A flag of another type says nothing about the subscription: reading it
    // as false would hide cards the device has, so the last good document's
    // cards stay.
    bool flagsUsable = true;
    for (const char* key : flags) {
        if (!subscription.value(key).isBool()) {
            warn(QStringLiteral("Subscription member %1 is %2, not a boolean; keeping the last subscription").arg(key, jsonTypeName(subscription.value(key))));
            // The loop goes on after the first bad flag, so that each of them is logged before the
            // document is dropped.
            flagsUsable = false;
        }
    }
    if (!flagsUsable)
        return;
    mSaseSubscribed = subscription.value("sase").toBool(false);
    mEndpointSubscribed = subscription.value("endpoint").toBool(false);
    mLztSubscribed = subscription.value("lzt").toBool(false);
    mSiemSubscribed = subscription.value("siem").toBool(false);
    ui->saseFrame->setVisible(mSaseSubscribed);
    ui->endpointFrame->setVisible(mEndpointSubscribed);
    ui->lztFrame->setVisible(mLztSubscribed);
    ui->siemFrame->setVisible(mSiemSubscribed);
    info(QStringLiteral("saseGradientHeight %1").arg(ui->saseGradientWidget->height()));

    // A member that is missing or not an array reads as an empty array: the utility frame is
    // hidden and the card back is not given a new list.
    const QJsonArray utilities = subscription.value("utilities").toArray();
    if (!utilities.isEmpty()) {
        QStringList names;
        // The way through QVariant turns numbers and booleans into text as well, where
        // QJsonValue's own toString would give an empty string.
        for (const QJsonValue& each : utilities)
            names << normalizeQuotes(each.toVariant().toString());
        mCardBack->setUtilities(names);
    }
    ui->utilityFrame->setVisible(!utilities.isEmpty());

    // A missing object reads as an empty one and ends at "Monitoring". With malwarePrevention true
    // and no detection flag true, the label reads "Prevent".
    const QJsonObject policies = subscription.value("endpointPolicies").toObject();
    const bool prevention = anyOf(policies, {"malwarePrevention", "ransomwarePrevention", "behavioralPrevention", "memoryPrevention"});
    const bool detection = anyOf(policies, {"malwareDetection", "ransomwareDetection", "behavioralDetection", "memoryDetection"});
    if (prevention && detection)
        ui->endpointSubLabel->setText("Prevent & Detect");
    else if (prevention)
        ui->endpointSubLabel->setText("Prevent");
    else if (detection)
        ui->endpointSubLabel->setText("Detect");
    else
        ui->endpointSubLabel->setText("Monitoring");
    // Taken from the "Enabled" names and not from the label's, so a card can read "Prevent" and
    // still have its ellipsis hidden.
    mEndpointCardActive = anyOf(policies, {"malwareEnabled", "ransomwareEnabled", "behavioralEnabled", "memoryEnabled"});
    ui->endpointElipsis->setVisible(mEndpointCardActive);
    setPageForGUIState(mGuiState);
    shown();
}

// Levels 0 and 1 share the title "Unverified"; level 1 shows the arrow and asks for a click, while
// level 0 hides it and says what stands in the way. A level outside 0 to 2 leaves the line as it
// was.
void MainWindow::updateMfaState()
{
    QLabel* title = ui->mfaStateLabel;
    QLabel* text = ui->mfaStateSubLabel;
    switch (mAuthLevel) {
    case 0:
        title->setText("Unverified");
        ui->mfaStateWidget->load(QStringLiteral(":/images/verified_off.svg"));
        // The text of level 0 depends on the GUI state too, so this method has to run again after
        // a change of mGuiState for the line to match.
        if (mGuiState == guiStateConnected) {
            text->setText("Verification not currently available");
            text->setToolTip("There are multiple users logged into this device, preventing further authentication");
        } else if (mGuiState == guiStateCorePaused) {
            text->setText("Contact your IT Administrator to connect");
            text->setToolTip("Your device is currently disabled by Administrator");
        } else {
            text->setText("Reconnect to verify your identity");
            text->setToolTip(QString());
        }
        ui->mfaArrowWidget->hide();
        break;
    case 1:
        title->setText("Unverified");
        ui->mfaStateWidget->load(QStringLiteral(":/images/verified_off.svg"));
        text->setText("Click to Verify Your Identity");
        text->setToolTip(QString());
        ui->mfaArrowWidget->show();
        break;
    case 2:
        title->setText("Verified");
        ui->mfaStateWidget->load(QStringLiteral(":/images/verified_on.svg"));
        // The address comes from the identity service: shown, never read as markup.
        if (!mEmail.isEmpty())
            text->setText(QStringLiteral("%1 | <a href='signout' style='text-decoration: none; color: #607DBB'>Sign Out</a>").arg(mEmail.toHtmlEscaped()));
        else
            text->setText(QStringLiteral("<a href='signout' style='cursor: pointer; text-decoration: none; color: #607DBB'>Sign Out</a>"));
        text->setToolTip(QString());
        ui->mfaArrowWidget->hide();
        break;
    default:
        break;
    }
}

// Without the web view the sign-in goes to launchExternalMFA, unless mLocalSsoVerify is set, in
// which case nothing is opened. With the web view, mLocalSsoVerify decides between a page loaded
// without showing the view and a page the user sees.
void MainWindow::showMFA()
{
    if (!webGuiEnabled || !mMfaWidget) {
        if (!mLocalSsoVerify)
            launchExternalMFA();
        return;
    }
    // A second request would otherwise reload the page under a sign-in that is already going on.
    if (mMfaWidget->isVisible()) {
        info("MFA Requested, but mfa frame already visible, doing nothing");
        return;
    }
    if (mLocalSsoVerify) {
        // hideMfaWidget undoes both the disabling and the wait cursor; a local sign-in that ends
        // without it would leave the window unusable.
        setEnabled(false);
        setCursor(Qt::WaitCursor);
    } else {
        // showWindow calls clearPage on the sign-in view, so it has to run before the new address
        // is loaded.
        showWindow();
    }
    // The identifier is fetched first, and the host mutex is held only while the address is built,
    // not while the page is loaded.
    const QString udid = getUDID();
    QString address;
    {
        QMutexLocker lock(&mHostMutex);
        address = LoginAddress::build(udid, mLocalUserName, mAuthHost);
    }
    mMfaWidget->load(address, mLocalSsoVerify);
    if (!mLocalSsoVerify)
        mMfaWidget->show();
}

void MainWindow::stopPollIdentityTimer()
{
    // The pointer is cleared after each stop, so a repeated call ends here.
    if (!mIdentityPollTimer)
        return;
    mIdentityPollTimer->stop();
    delete mIdentityPollTimer.data();
    mIdentityPollTimer.clear();
}

void MainWindow::setLocalUDID(const QString& udid)
{
    // An empty value would wipe the stored identifier and send getUDID back to the settings, so it
    // is ignored.
    if (udid.isEmpty())
        return;
    QMutexLocker lock(&mUdidMutex);
    mUdid = udid;
}

// A failed page is loaded again after a wait that doubles with each failure,
// so a page that never loads does not load the back end every second.
void MainWindow::shortcutsLoadFinished(bool ok)
{
    if (!ok) {
        debug(QStringLiteral("shortcutsLoadFinished called, ok is  %1").arg(0));
        showShortcuts(false);
        // This failure waits the current time, and the doubled time is kept for the next one. A
        // value of 1000 waits 1000 ms now and 2000 ms after another failure, as long as
        // kShortcutsRetryLongestMs allows it.
        const int wait = mShortcutsRetryMs;
        mShortcutsRetryMs = std::min(wait * 2, kShortcutsRetryLongestMs);
        mShortcutsRetryTimer->start(wait);
        return;
    }
    mShortcutsRetryTimer->stop();
    // A load that succeeds sets the wait back to its first length, whatever the page's title turns
    // out to be.
    mShortcutsRetryMs = kShortcutsRetryFirstMs;
    if (!mShortcutsPage)
        return;
    // The HTML arrives later, perhaps after the window has gone. The callback therefore captures
    // no pointer to it and looks for the instance when it runs.
    mShortcutsPage->toHtml([](const QString& html) {
        if (MainWindow::instanceExists())
            MainWindow::instance()->applyShortcutsHtml(html);
    });
}

// The answer can arrive while the window is being taken down: once the form
// is gone there is nothing left to show.
void MainWindow::applyShortcutsHtml(const QString& html)
{
    if (!ui)
        return;
    // An error page can load successfully too, so the frame is shown only when the title equals
    // kExpected exactly; a missing or different title hides it.
    const std::optional<QString> title = ShortcutsTitle::find(html);
    if (!title) {
        warn("Shortcuts html missing title element, not showing");
        debug(QStringLiteral("Shortcuts html: %1").arg(html));
        showShortcuts(false);
    } else if (*title == QLatin1String(ShortcutsTitle::kExpected)) {
        showShortcuts(true);
    } else {
        warn(QStringLiteral("Shortcuts html title wasn't RealVeltoShortcuts it was: %1").arg(*title));
        showShortcuts(false);
    }
}

void MainWindow::showShortcuts(bool visible)
{
    if (!webGuiEnabled || !mShortcutsView)
        return;
    // Kept as a flag of its own, since a widget's isVisible is also false whenever its window is
    // hidden.
    mShortcutsVisible = visible;
    ui->shortcutsFrame->setVisible(visible);
    mShortcutsView->setVisible(visible);
    mShortcutsView->setGeometry(ui->shortcutsWidget->geometry());
}

void MainWindow::updateCardBackGeometry()
{
    if (ui->bottomStackedWidget->currentIndex() == 1)
        return;
    // Either flag alone keeps the bottom widget and the shorter card back; only when both are
    // false does the card back get the full height.
    if (mMfaEnabled || mShortcutsVisible) {
        mCardBack->setGeometry(kCardBackWithBottom);
        ui->bottomWidget->show();
    } else {
        mCardBack->setGeometry(kCardBackAlone);
        ui->bottomWidget->hide();
    }
    if (webGuiEnabled && mShortcutsView)
        mShortcutsView->setGeometry(ui->shortcutsWidget->geometry());
}

// A position saved on a screen that is no longer attached would open the
// window out of reach.
void MainWindow::showEvent(QShowEvent* event)
{
    QRect desktop;
    // The virtual geometry spans the screens of the whole virtual desktop, so a window on a second
    // attached screen is not pulled back to the first.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        desktop = screen->virtualGeometry();
    const QRect window = geometry();
    debug(QStringLiteral("available screen geometry: %1, %2, %3, %4").arg(desktop.x()).arg(desktop.y()).arg(desktop.width()).arg(desktop.height()));
    debug(QStringLiteral("Current position is: %1, %2, %3, %4").arg(window.x()).arg(window.y()).arg(window.width()).arg(window.height()));
    // The window has to lie inside entirely; one that sticks out over an edge is centred as well.
    // On a desktop of 1920 by 1080 starting at 0, 0, a window of 600 by 400 moves to 660, 340.
    if (!desktop.contains(window)) {
        debug("Moving window to screen center since it's off screen");
        move(desktop.width() / 2 - window.width() / 2, desktop.height() / 2 - window.height() / 2);
    }
    QMainWindow::showEvent(event);
    event->accept();
}

// Puts the window back to a plain starting view before it is shown: web views emptied, card back
// closed, cards styled. A caller that wants a page loaded or a question shown must do that after
// this call.
void MainWindow::showWindow()
{
    if (webGuiEnabled) {
        if (mMfaWidget)
            mMfaWidget->clearPage();
        if (mLargeShortcutsView)
            mLargeShortcutsView->setHtml("<html></html>");
    }
    mCardBack->hide();
    // The earlier blocking state is remembered and put back, so signals that were already blocked
    // by a caller stay blocked.
    const bool blocked = ui->utilityToolButton->blockSignals(true);
    ui->utilityToolButton->setChecked(false);
    ui->utilityToolButton->blockSignals(blocked);
    ui->utilityToolButton->setIcon(mUtilityOffIcon);
    for (QWidget* card : {static_cast<QWidget*>(ui->saseFrame), static_cast<QWidget*>(ui->endpointFrame),
                          static_cast<QWidget*>(ui->lztFrame), static_cast<QWidget*>(ui->siemFrame)})
        applyCardStyle(card);
    // Forced, so that the waiting time between two loads does not apply when the window is brought
    // up.
    loadShortcuts(true);
    const AppSettings user(AppSettings::Scope::User);
    user.setValue("WindowHidden", "false");
    user.setValue("WindowMinimized", "false");
    show();
    // show alone would leave a minimized window minimized; showNormal restores it, and the next
    // two calls ask for focus and bring it to the front.
    showNormal();
    activateWindow();
    raise();
    shown();
}

void MainWindow::whitelabelChanged()
{
    const QString name = WhiteLabel::instance()->applicationName();
    setWindowTitle(kTitleSeparatorFormat.arg(name, mUserDeviceName));
    ui->verifyFailedTitle->setText(kAppNameTitleHtmlFormat.arg(name));
    ui->verifyFailedContent->setText(kDeviceRemovedHtmlFormat.arg(name));
    debug("Updating gui state because whitelabel changed");
    // The state is set to the value it already has, for the sake of the new name and not for a
    // change of state.
    setGUIState(static_cast<guiState>(mGuiState));
}

void MainWindow::updateDevMode()
{
    if (DeveloperSwitch::isOn()) {
        Log::setLogLevel(4, true);
        Log::setPlainText(true);
    } else {
        Log::setPlainText(false);
    }
    // The client is gone once the window ends.
    if (mExiting)
        return;
    const std::optional<int> port = publishedCorePort();
    VPNServiceManager* client = VPNServiceManager::instance();
    // With no usable published port, or with the one the client already uses, the connection is
    // left alone.
    if (!port || *port == client->port())
        return;
    warn(QStringLiteral("Reconnecting to core, old port: %1 new port: %2").arg(client->port()).arg(*port));
    // This method only drops the old connection; it does not open the new one itself.
    client->disconnectFromCore();
}
