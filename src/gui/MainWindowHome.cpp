// The home policy the core forwards: the device name in the title, the
// shortcuts area, the log level, the card back's addresses, the support
// contact, whether pause and exit are offered, and the silent sign-in flag.
#include "common/log/Log.h"
#include "gui/CardBackWidget.h"
#include "gui/ConfirmWidget.h"
#include "gui/GuiTexts.h"
#include "gui/LogLines.h"
#include "gui/MainWindow.h"
#include "gui/MenuWidget.h"
#include "gui/TrayIconManager.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "gui/WhiteLabel.h"

#include <QFrame>
#include <QJsonDocument>
#include <QJsonObject>
#include <QToolButton>

using guilog::debug;
using guilog::info;
using guilog::logError;
using guilog::warn;

namespace {

// Strings are cleaned after parsing: a typographic quote cleaned before
// would end the string it stands in and could add members of its own.
QString textOf(const QJsonObject& object, const char* name)
{
    // A missing member or one that is not a string gives an empty text, which callers treat as not
    // sent.
    return MainWindow::normalizeQuotes(object.value(name).toString());
}

// Reads whole numbers only: 1 and 1.0 give 1, while 1.5, the string "1", true and a missing member
// all give 0. Callers therefore cannot tell a 0 that was sent from an unusable value and use
// contains() where that matters.
int integerOf(const QJsonObject& object, const char* name)
{
    const QJsonValue value = object.value(name);
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    return number == static_cast<int>(number) ? static_cast<int>(number) : 0;
}

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

// Nothing is changed until the text has parsed and the three required members are present, so a
// rejected answer leaves the earlier policy in force. After that each setting is applied by
// itself, and many optional members leave their setting alone when absent.
void MainWindow::homeData(const QString& jsonData)
{
    if (mExiting)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(jsonData.toUtf8());
    if (document.isNull()) {
        logError("Home stats data is invalid json, ignoring");
        return;
    }
    // Valid JSON that is not an object, such as an array, becomes an empty object here and is
    // turned away by the first required name.
    const QJsonObject home = document.object();
    // Only presence is tested; a required member of the wrong type passes and is read as an empty
    // text or 0.
    for (const char* required : {"userDeviceName", "shortcutsEnabled", "cloudLocation"}) {
        if (!home.contains(required)) {
            // Both values go in with a single arg call, so a "%2" inside the received text is not
            // taken for a place marker.
            logError(QStringLiteral("Error from home end point, no %2 in response: %1").arg(normalizeQuotes(jsonData), required));
            return;
        }
    }

    mUserDeviceName = textOf(home, "userDeviceName");
    setWindowTitle(kTitleSeparatorFormat.arg(WhiteLabel::instance()->applicationName(), mUserDeviceName));

    const int shortcuts = integerOf(home, "shortcutsEnabled");
    if ((shortcuts != 0) != mShortcutsEnabled)
        info(QStringLiteral("Found shortcutsEnabled value %1").arg(shortcuts));
    // Any value but 0 asks for the shortcuts, yet they also need the web GUI. Without it the flag
    // is cleared as if the policy had said no, and the log tells the two cases apart.
    if (shortcuts != 0 && webGuiEnabled) {
        mShortcutsEnabled = true;
        info("Showing shortcuts because shortcutsEnabled is true");
        loadShortcuts(false);
    } else {
        if (shortcuts != 0)
            info("Not showing shortcuts because OpenGL is missing");
        else
            info("Hiding shortcuts because shortcutsEnabled is false");
        mShortcutsEnabled = false;
        mShortcutsVisible = false;
        ui->shortcutsFrame->hide();
        // Comes after the frame is hidden, so that the geometry is worked out for the new layout.
        updateCardBackGeometry();
    }

    // A level the user chose wins over the policy. The policy's level must be a string; one that
    // does not read as a number counts as 0.
    if (!Log::levelSetByUser() && home.value("loglevel").isString())
        Log::setLogLevel(home.value("loglevel").toString().trimmed().toInt(), false);

    mCardBack->setShowQuality(integerOf(home, "showQuality") == 1);
    const QString location = textOf(home, "cloudLocation");
    if (!location.isEmpty())
        debug(QStringLiteral("Setting cloud location to %1").arg(location));
    else
        debug("Clearing cloud location since we didn't get one from home api");
    // An empty location is passed on too and clears the old one, unlike the public and privacy
    // addresses below, which keep their last value when none is sent.
    mCardBack->setLocation(location);
    if (const QString address = textOf(home, "actualIP"); !address.isEmpty())
        mCardBack->setPublicIP(address);
    // There are three outcomes: without showVpnIp the address stays as it is, with showVpnIp 1 and
    // a VpnIp it is set, and in the other cases an empty one is passed.
    if (home.contains("showVpnIp"))
        mCardBack->setVpnIP(integerOf(home, "showVpnIp") == 1 && home.contains("VpnIp") ? textOf(home, "VpnIp") : QString());
    if (const QString address = textOf(home, "hiddenIP"); !address.isEmpty())
        mCardBack->setPrivacyIP(address);

    if (home.contains("assets")) {
        // If assets is present but not an object, all three contact fields are emptied.
        const QJsonObject assets = home.value("assets").toObject();
        mMenu->setSupportTitle(textOf(assets, "name"));
        mMenu->setSupportEmail(textOf(assets, "email_address"));
        mMenu->setSupportPhone(textOf(assets, "phone"));
    }

    if (home.contains("disablePause")) {
        const int disable = integerOf(home, "disablePause");
        if (TrayIconManager::exists())
            TrayIconManager::instance()->setExitVisible(disable == 0);
        mConfirm->setExitAllowed(disable == 0);
        // Exit and pause follow different tests. With 0 both are offered, with 1 neither, and with
        // 2 exit is withheld while pause stays allowed. While the core itself is paused, pause is
        // not offered whatever the value.
        mPauseAllowed = disable != 1 && mGuiState != guiStateCorePaused;
        ui->saseEnableToolButton->setVisible(mPauseAllowed);
        updateRefreshSpacer();
    }

    // Kept so that the signal below goes out only on a real change, not with every policy that
    // repeats the same value.
    const bool wasEnabled = mLocalSsoVerify;
    if (!home.contains("local_sso_verify")) {
        mLocalSsoVerify = false;
    } else if (const QJsonValue sso = home.value("local_sso_verify"); sso.isObject() && sso.toObject().contains("enabled")) {
        // An enabled member that is not a boolean reads as false. A missing property switches the
        // flag off quietly, while a malformed one does so with a warning.
        mLocalSsoVerify = sso.toObject().value("enabled").toBool();
        info("SSO: local_sso_verify is " + compact(sso.toObject()));
    } else {
        warn("SSO: The 'local_sso_verify' property of the home API response is invalid: " + (sso.isObject() ? compact(sso.toObject()) : compact(home)));
        mLocalSsoVerify = false;
    }
    if (mLocalSsoVerify != wasEnabled)
        emit ssoEnabledChanged(mLocalSsoVerify);
}
