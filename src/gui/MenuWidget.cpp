/*
 * Turns signals of VPNServiceManager and clicks on label links into label texts, banners and a
 * notification count. Two containers track the banners: notificationsByTitle decides whether a
 * title may be shown again, while openNotifications gives the count and decides whether the
 * support contacts are visible. After a change to the open list or the update flag,
 * sendNotificationCount must run so that labels and listeners follow. The bottom-right label has
 * its own cycle, from the gather link through progress to an answer, which a timer turns back into
 * the link.
 */
#include "gui/MenuWidget.h"

#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "corelib/KYVServiceManager.h"
#include "gui/GuiTexts.h"
#include "gui/MenuWidgetForm.h"
#include "gui/NotificationWidget.h"
#include "gui/StyleHelpers.h"
#include "gui/WhiteLabel.h"
#include "platform/shell/Shell.h"
#include "version/ProductVersion.h"

#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>

namespace {

const QString kSupportBannerTitle = QStringLiteral("Trying to Connect...");

QString fill(const QString& format, const QString& value)
{
    return format.arg(value, 0, QLatin1Char(' '));
}

} // namespace

MenuWidget::MenuWidget(QWidget* parent) : QFrame(parent), ui(std::make_unique<MenuWidgetForm>()), logsLabelReset(new QTimer(this))
{
    ui->setupUi(this);
    logsLabelReset->setObjectName("logsLabelReset");
    logsLabelReset->setSingleShot(true);
    logsLabelReset->setInterval(kLogsLabelResetMs);
    connect(logsLabelReset, &QTimer::timeout, this, &MenuWidget::resetGatherLogsLabel);
    updateVersionLabel();
    ui->titleLabel->setStyleSheet(kMenuBoldTextStyle);
    ui->phoneLabel->setStyleSheet(kMenuTextStyle);
    ui->emailLabel->setStyleSheet(kMenuTextStyle);
    ui->versionLabel->setStyleSheet(kMenuVersionStyle);
    ui->bottomRightLabel->setStyleSheet(kMenuVersionStyle);
    applyMenuPanelStyle(this);

    VPNServiceManager* core = VPNServiceManager::instance();
    connect(ui->bottomRightLabel, &QLabel::linkActivated, this, &MenuWidget::onBottomRightLabelLinkActivated);
    connect(core, &VPNServiceManager::logsCopied, this, &MenuWidget::doneGatheringLogs);
    connect(core, &VPNServiceManager::logsError, this, &MenuWidget::onLogsError);
    connect(core, &VPNServiceManager::updateReady, this, &MenuWidget::onUpdateReady);
    connect(core, &VPNServiceManager::analyzerFailed, this, &MenuWidget::onAnalyzerFailed);
    connect(core, &VPNServiceManager::analyzerPassed, this, &MenuWidget::onAnalyzerPassed);
    connect(core, &VPNServiceManager::showSupport, this, &MenuWidget::showSupport);
    connect(ui->versionLabel, &QLabel::linkActivated, this, &MenuWidget::onUpdateLinkClicked);
    connect(ui->updateReadySubLabel, &QLabel::linkActivated, this, &MenuWidget::onUpdateLinkClicked);
}

// Defaulted here and not in the header, because unique_ptr needs the complete MenuWidgetForm to
// delete it.
MenuWidget::~MenuWidget() = default;

void MenuWidget::setLogsLabelResetMs(int ms)
{
    logsLabelReset->setInterval(ms);
}

void MenuWidget::setSupportTitle(const QString& title)
{
    ui->titleLabel->setText(title);
}

// An empty number clears the text instead of filling the format, and updateSupportLabels then
// keeps the label hidden. The email setter works the same way.
void MenuWidget::setSupportPhone(const QString& phone)
{
    ui->phoneLabel->setText(phone.isEmpty() ? QString() : fill(kSupportPhoneFormat, phone));
    updateSupportLabels(openNotifications.isEmpty());
}

void MenuWidget::setSupportEmail(const QString& email)
{
    ui->emailLabel->setText(email.isEmpty() ? QString() : fill(kSupportEmailFormat, email));
    updateSupportLabels(openNotifications.isEmpty());
}

// Answers three kinds of link: "logs" starts a gathering, "details" shows the stored error as a
// banner, and anything else goes to the shell, such as the saved file linked by doneGatheringLogs.
void MenuWidget::onBottomRightLabelLinkActivated(const QString& link)
{
    if (link == "logs") {
        // The label shows the gathering before the command goes: a client
        // that cannot send answers at once, and that answer must stay.
        logsLabelReset->stop();
        ui->bottomRightLabel->setText(kCollectingLogsHtml);
        VPNServiceManager::instance()->sendZipLogs();
    } else if (link == "details") {
        onAnalyzerFailed(kSupportLogsFailedTitle, logsErrorMessage, false);
        ui->bottomRightLabel->setText(kGenerateLogsLinkHtml);
    } else {
        const QUrl url(link, QUrl::TolerantMode);
        QString target = url.toString();
        if (url.isLocalFile()) {
            // A Windows path carried in a URL: "/C:/..." becomes "C:\...".
            target = url.path();
            // In "/C:/logs/a.zip" index 0 is a slash and index 2 the colon, so only the first
            // character goes. The size check keeps at(2) inside the string.
            if (target.size() > 2 && target.at(0) == '/' && target.at(2) == ':')
                target.remove(0, 1);
            target.replace('/', '\\');
        }
        if (!kyv::platform::Shell::open(target.toStdString()))
            Log::write(QStringLiteral("Unable to open %1").arg(link), 2);
    }
}

void MenuWidget::doneGatheringLogs(const QString& url)
{
    QString path = url;
    // A trailing separator would make fileName() empty: "C:\logs\" becomes "C:\logs", which gives
    // the name "logs".
    if (path.endsWith('/') || path.endsWith('\\'))
        path.chop(1);
    // The core names a Windows path; either separator splits it.
    const QUrl file = QUrl::fromLocalFile(QString(path).replace('\\', '/'));
    const QString name = file.fileName(QUrl::FullyDecoded);
    Log::write(QStringLiteral("Done gathering logs path: %1 url: %2 name: %3").arg(path, file.toString(), name), 4);
    // The two-argument arg() fills both places in one pass, so a "%2" inside the path is not taken
    // for a marker. The name is escaped because it lands in HTML.
    ui->bottomRightLabel->setText(kLogsSavedHtmlFormat.arg(file.toString(), name.toHtmlEscaped()));
    logsLabelReset->start();
}

// The label gets a fixed text; the message itself is kept for the banner that the "details" link
// opens.
void MenuWidget::onLogsError(const QString& message)
{
    ui->bottomRightLabel->setText(kLogsErrorHtml);
    logsErrorMessage = message;
    logsLabelReset->start();
}

void MenuWidget::resetGatherLogsLabel()
{
    ui->bottomRightLabel->setText(kGenerateLogsLinkHtml);
}

void MenuWidget::onUpdateReady(bool ready)
{
    // Set before the two calls, since both read it: one to choose the version text, the other to
    // add one to the count.
    updateAvailable = ready;
    updateVersionLabel();
    sendNotificationCount();
}

void MenuWidget::onUpdateLinkClicked(const QString& link)
{
    if (link == "showupdate") {
        ui->stackedWidget->setCurrentWidget(ui->updatePage);
        // Banners are raised above the pages, so they go to uncover the update page. A staged
        // update still counts as 1 afterwards.
        clearAllNotifications();
    } else if (link == "update") {
        emit performUpdate();
    }
}

void MenuWidget::dropBanner(NotificationWidget* banner)
{
    openNotifications.removeAll(QPointer<NotificationWidget>(banner));
}

// Shows one banner per title and files it in both containers. The two titles tested first are
// replaced by the newest message; any other title still on file is only logged. A title stays on
// file when the user dismisses its banner, so the same failure does not pop up again at once.
void MenuWidget::onAnalyzerFailed(const QString& title, const QString& message, bool isConnectionType)
{
    if (title == kNoConnectionTitle || title == kSupportLogsFailedTitle) {
        Log::write("Got no internet or zip logs error notification", 4);
        if (notificationsByTitle.contains(title)) {
            if (NotificationWidget* old = notificationsByTitle.value(title)) {
                Log::write("Already had a notification of this type, destroying old one", 4);
                // hide() acts now, while deleteLater() waits for the event loop. dropBanner takes
                // the old banner out of the count.
                old->hide();
                old->deleteLater();
                dropBanner(old);
            }
            notificationsByTitle.remove(title);
        }
    }
    if (notificationsByTitle.contains(title)) {
        Log::write(QStringLiteral("Not showing notification for title %1, already shown").arg(title), 4);
        return;
    }
    auto* banner = new NotificationWidget(title, message, this);
    connect(banner, &NotificationWidget::dismissed, this, &MenuWidget::onNotificationClosed);
    notificationsByTitle.insert(title, banner);
    openNotifications.append(banner);
    banner->move(0, 0);
    banner->show();
    banner->raise();
    connect(banner, &NotificationWidget::linkActivated, this, &MenuWidget::onNotificationLinkActivated);
    sendNotificationCount();
    // Remembered so that clearConnectionNotifications can take down just these banners.
    if (isConnectionType)
        connectionNotificationTitles.append(title);
}

// A banner goes whenever it is up, also while the window sits in the tray
// (and so the panel is not visible): an analyzer that passed leaves no
// banner behind to greet the user later.
void MenuWidget::onAnalyzerPassed(const QString& title)
{
    if (!notificationsByTitle.contains(title))
        return;
    NotificationWidget* banner = notificationsByTitle.value(title);
    if (banner && !banner->isHidden()) {
        banner->hide();
        banner->deleteLater();
        notificationsByTitle.remove(title);
    }
    if (banner)
        dropBanner(banner);
    else
        openNotifications.removeAll(QPointer<NotificationWidget>());
    sendNotificationCount();
}

void MenuWidget::clearAllNotifications()
{
    for (const QPointer<NotificationWidget>& banner : notificationsByTitle) {
        if (banner) {
            banner->hide();
            banner->deleteLater();
        }
    }
    notificationsByTitle.clear();
    openNotifications.clear();
    sendNotificationCount();
}

// Treats each remembered title as passed. onAnalyzerPassed must not change
// connectionNotificationTitles, because this loop is walking it.
void MenuWidget::clearConnectionNotifications()
{
    for (const QString& title : connectionNotificationTitles)
        onAnalyzerPassed(title);
    connectionNotificationTitles.clear();
}

void MenuWidget::onNotificationClosed()
{
    // sender() is the banner that emitted dismissed, so this slot has to be reached through the
    // signal.
    openNotifications.removeAll(QPointer<NotificationWidget>(qobject_cast<NotificationWidget*>(sender())));
    sendNotificationCount();
}

void MenuWidget::onNotificationLinkActivated(const QString& link)
{
    if (link == "retrynow")
        VPNServiceManager::instance()->sendRetryNow();
}

void MenuWidget::showSupport(int errorCode)
{
    const QString text = kUnableToConnectReferenceHtml.arg(WhiteLabel::instance()->applicationName(), 0, QLatin1Char(' '))
                             .arg(errorCode, 0, 10, QLatin1Char(' '));
    onAnalyzerFailed(kSupportBannerTitle, text, true);
}

void MenuWidget::testNotifications()
{
    onAnalyzerFailed("title 1", "test message <br /> With lots of text in a couple lines #2", true);
    onAnalyzerFailed("Title 2", "test with<br /> more than <br /> 3 lines", false);
}

void MenuWidget::sendNotificationCount()
{
    updateSupportLabels(openNotifications.isEmpty());
    // Two open banners and a staged update give 2 + 1 = 3.
    const int count = static_cast<int>(openNotifications.size()) + (updateAvailable ? 1 : 0);
    Log::write(QStringLiteral("Sending new notification count: %1").arg(count), 3);
    emit notificationCountChanged(count);
}

// The contacts give way to open banners; a phone or email label without text stays hidden even
// when no banner is open.
void MenuWidget::updateSupportLabels(bool noneOpen)
{
    ui->titleLabel->setVisible(noneOpen);
    ui->phoneLabel->setVisible(noneOpen && !ui->phoneLabel->text().isEmpty());
    ui->emailLabel->setVisible(noneOpen && !ui->emailLabel->text().isEmpty());
}

void MenuWidget::updateVersionLabel()
{
    const QString version = kyv::productVersion();
    ui->versionLabel->setText(fill(updateAvailable ? kVersionUpdateFormat : kVersionFormat, version));
}
