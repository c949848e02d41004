/*
 * Runs the main window and merges what the core reports with what the user does into one GUI
 * state. Signals from VPNServiceManager end in handlers such as vpnStateChanged, which weigh
 * mVpnState, mPause, mConnectWanted and mExiting and then call setGUIState. That method guards the
 * change, stores mGuiState, applies the card's look through applyStateEffects and picks the page
 * through setPageForGUIState. The constructor builds the widgets, the menu and the optional web
 * views before the first state is set; the destructor takes the web views down before their
 * profile.
 */
#include "gui/LogLines.h"
#include "gui/MainWindow.h"

#include "common/NameTables.h"
#include "common/log/Log.h"
#include "gui/CardBackWidget.h"
#include "gui/ConfirmWidget.h"
#include "gui/FTUWidget.h"
#include "gui/GuiTexts.h"
#include "gui/KYVShortcutsPage.h"
#include "gui/KYVShortcutsRequestInterceptor.h"
#include "gui/KYVSingleApplication.h"
#include "gui/MenuWidget.h"
#include "gui/MfaWebWidget.h"
#include "gui/StyleHelpers.h"
#include "gui/TrayIconManager.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "gui/WhiteLabel.h"
#include "corelib/VTSettings.h"
#include "platform/registry/AppSettings.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QMutexLocker>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QSvgWidget>
#include <QTimer>
#include <QToolButton>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <mutex>

using kyv::platform::AppSettings;

using guilog::debug;
using guilog::info;
using guilog::warn;

namespace {

QPointer<MainWindow> theWindow;
std::once_flag created;

// Closed, the menu's right edge lies at -648 + 644 = -4, just left of the window; open, it starts
// at 4. Both rectangles share their size and top edge, so the animations between them only move
// the menu sideways.
const QRect kMenuClosedGeometry(-648, 60, 644, 326);
const QRect kMenuOpenGeometry(4, 60, 644, 326);
const QString kWindowActiveIcon = QStringLiteral(":/images/whitelabel/blue-tray.png");
const QString kWindowInactiveIcon = QStringLiteral(":/images/whitelabel/connecting-tray.png");
int onceAMinuteMs = 60000;
int devModeMs = 30000;

QString vpnStateName(int state)
{
    return QString::fromStdString(vpnStateToString(state));
}

} // namespace

MainWindow* MainWindow::instance(const QString&, const QString&)
{
    // The window is made at most once per process: after destroyInstance the flag stays set, so
    // this returns null rather than a second window. Both parameters are ignored.
    std::call_once(created, [] { theWindow = new MainWindow; });
    return theWindow;
}

bool MainWindow::instanceExists()
{
    return !theWindow.isNull();
}

bool MainWindow::isExiting()
{
    return theWindow && theWindow->mExiting;
}

void MainWindow::destroyInstance()
{
    delete theWindow.data();
    theWindow.clear();
}

QString MainWindow::guiStateToString(int state)
{
    switch (state) {
    case guiStateDisconnected:
        return "Disconnected";
    case guiStateConnecting:
        return "Connecting";
    case guiStateConnected:
        return "Connected";
    case guiStateDisconnecting:
        return "Disconnecting";
    case guiStateExiting:
        return "Exiting application";
    case guiStateRegistering:
        return "Registering";
    case guiStateInactive:
        return "Inactive";
    case guiStateCorePaused:
        return "Core paused";
    case guiStateNoInternet:
        return "No internet";
    case guiStateCleaningUp:
        return "Cleaning up";
    case guiStateSettingUp:
        return "Setting up";
    default:
        return "Unknown";
    }
}

MainWindow::MainWindow() : ui(std::make_unique<Ui_MainWindow>())
{
    Log::instance();
    mMenuOffIcon = QIcon(":/images/menu_off.svg");
    mMenuOnIcon = QIcon(":/images/menu_on.svg");
    mUtilityOffIcon = QIcon(":/images/utility_off.svg");
    mUtilityOnIcon = QIcon(":/images/utility_on.svg");
    // The hosts are set before any web element exists, so no interceptor can be reading them yet
    // and the lock is not taken.
    startHosts(mAuthHost, mApiHost);
    mToggleOnIcon = QIcon(":/images/ON.svg");
    mToggleOffIcon = QIcon(":/images/OFF.svg");
    mToggleMidIcon = QIcon(":/images/MID.svg");
    mRefreshIcon = QIcon(":/images/refresh.svg");
    // An absent or empty UDID leaves mUdid as it is. The read comes before hasUDID() below chooses
    // between setting up and registration.
    if (const auto udid = AppSettings(AppSettings::Scope::Machine).value("UDID"); udid && !udid->empty()) {
        QMutexLocker lock(&mUdidMutex);
        mUdid = QString::fromStdString(*udid);
    }
    ui->setupUi(this);

    ui->lztToolButton->setIcon(mToggleOnIcon);
    ui->saseEnableToolButton->setStyleSheet(kPlainToolButtonStyle);
    ui->saseEnableToolButton->setIcon(mToggleOnIcon);
    ui->saseRefreshToolButton->setIcon(mRefreshIcon);
    ui->stackedWidget->setCurrentIndex(3);
    mStartupMovie = new QMovie(":/images/configure.gif", QByteArray(), this);
    ui->centeredGifLabel->setMovie(mStartupMovie);
    mStartupMovie->start();
    ui->gifCopyLabel->setText(kStartingUpText);
    ui->utilityFrame->hide();

    applyInputShadow(ui->pinLineEdit);
    for (QWidget* card : {static_cast<QWidget*>(ui->logoFrame), static_cast<QWidget*>(ui->menuButtonFrame),
                          static_cast<QWidget*>(ui->utilityFrame), static_cast<QWidget*>(ui->saseFrame),
                          static_cast<QWidget*>(ui->endpointFrame), static_cast<QWidget*>(ui->lztFrame),
                          static_cast<QWidget*>(ui->siemFrame), static_cast<QWidget*>(ui->mfaFrame),
                          static_cast<QWidget*>(ui->shortcutsFrame), static_cast<QWidget*>(ui->registrationFrame),
                          static_cast<QWidget*>(ui->verifyFailedFrame), static_cast<QWidget*>(ui->centeredGifFrame),
                          static_cast<QWidget*>(ui->setIPFailureFrame)})
        applyCardStyle(card);
    applyActiveHeaderStyle(ui->siemGradientWidget);
    applyActiveHeaderStyle(ui->endpointGradientWidget);
    applyInactiveHeaderStyle(ui->saseGradientWidget);
    applyInactiveHeaderStyle(ui->lztGradientWidget);
    for (QWidget* title : {ui->gifCopyLabel, ui->saseLabel, ui->endpointLabel, ui->lztLabel, ui->siemLabel})
        applyCardTitleStyle(title);
    for (QWidget* subtitle : {ui->gifCopySubLabel, ui->saseSubLabel, ui->endpointSubLabel, ui->lztSubLabel, ui->siemSubLabel})
        applyCardSubtitleStyle(subtitle);
    ui->mfaArrowWidget->load(QStringLiteral(":/images/right_arrow_off.svg"));
    updateMfaState();

    mNotificationBadge = new QLabel(ui->menuToolButton);
    mNotificationBadge->setStyleSheet(kMenuBadgeStyle);
    mNotificationBadge->setAlignment(Qt::AlignCenter);
    mNotificationBadge->setGeometry(27, 27, 16, 16);
    mNotificationBadge->hide();

    for (QWidget* card : {static_cast<QWidget*>(ui->saseFrame), static_cast<QWidget*>(ui->lztFrame),
                          static_cast<QWidget*>(ui->endpointFrame), static_cast<QWidget*>(ui->mfaFrame)})
        card->installEventFilter(this);

    ui->registrationLayout->setAlignment(ui->pinLineEdit, Qt::AlignHCenter);
    ui->registrationLayout->setAlignment(ui->saveButton, Qt::AlignHCenter);
    connect(ui->pinLineEdit, &QLineEdit::textChanged, this, &MainWindow::onPinChanged);
    connect(ui->saveButton, &QPushButton::clicked, this, &MainWindow::onFinishClicked);
    connect(ui->pinLineEdit, &QLineEdit::returnPressed, this, &MainWindow::onFinishClicked);
    connect(ui->saseEnableToolButton, &QToolButton::toggled, this, &MainWindow::saseToolButtonToggled);
    connect(ui->saseRefreshToolButton, &QToolButton::clicked, this, &MainWindow::refreshClicked);
    connect(ui->lztToolButton, &QToolButton::clicked, this, &MainWindow::lztToolButtonClicked);

    ui->logoLayout->setAlignment(ui->logoLabel, Qt::AlignVCenter);
    for (QWidget* centred : {static_cast<QWidget*>(ui->centeredGifLabel), static_cast<QWidget*>(ui->gifCopyLabel),
                             static_cast<QWidget*>(ui->gifCopySubLabel)})
        ui->centeredGifLayout->setAlignment(centred, Qt::AlignHCenter);
    const std::pair<QLayout*, QWidget*> cardIcons[] = {
        {ui->vpnLayout, ui->saseStateIcon}, {ui->vpnLayout, ui->saseElipsis}, {ui->endpointLayout, ui->endpointStateIcon}, {ui->endpointLayout, ui->endpointElipsis}, {ui->lztLayout, ui->lztStateIcon}, {ui->lztLayout, ui->lztElipsis}, {ui->siemLayout, ui->siemStateIcon}, {ui->siemLayout, ui->siemElipsis}};
    for (const auto& [layout, icon] : cardIcons)
        layout->setAlignment(icon, Qt::AlignHCenter);

    ui->saseStateIcon->load(kSaseOffImage);
    ui->lztStateIcon->load(kLztOffImage);
    ui->endpointStateIcon->load(QStringLiteral(":/images/endpoint_on.svg"));
    ui->siemStateIcon->load(QStringLiteral(":/images/siem_on.svg"));
    for (QSvgWidget* more : {ui->saseElipsis, ui->endpointElipsis, ui->lztElipsis, ui->siemElipsis})
        more->load(kMoreOffImage);
    ui->siemElipsis->hide();
    ui->lztElipsis->hide();
    for (QSvgWidget* more : {ui->saseElipsis, ui->endpointElipsis, ui->lztElipsis, ui->siemElipsis})
        retainSizeWhenHidden(more);

    // The menu is never hidden, only moved out of sight.
    mMenu = new MenuWidget(this);
    mMenuOpenAnimation = new QPropertyAnimation(mMenu, "geometry", this);
    mMenuOpenAnimation->setDuration(250);
    mMenuOpenAnimation->setStartValue(kMenuClosedGeometry);
    mMenuOpenAnimation->setEndValue(kMenuOpenGeometry);
    mMenuCloseAnimation = new QPropertyAnimation(mMenu, "geometry", this);
    mMenuCloseAnimation->setDuration(250);
    mMenuCloseAnimation->setStartValue(kMenuOpenGeometry);
    mMenuCloseAnimation->setEndValue(kMenuClosedGeometry);
    mMenu->setGeometry(kMenuClosedGeometry);
    VPNServiceManager* core = VPNServiceManager::instance();
    connect(mMenu, &MenuWidget::performUpdate, this, &MainWindow::onPerformUpdate);
    connect(mMenu, &MenuWidget::notificationCountChanged, this, &MainWindow::onNotificationCountChanged);
    connect(ui->menuToolButton, &QToolButton::toggled, this, &MainWindow::menuToolButtonToggled);
    connect(ui->utilityToolButton, &QToolButton::toggled, this, &MainWindow::onUtilityToolButtonToggled);
    connect(ui->mfaStateSubLabel, &QLabel::linkActivated, this, &MainWindow::onMfaStateSubLabelLinkActivated);
    connect(core, &VPNServiceManager::connectedToCore, this, &MainWindow::onConnectedToCore);

    mConfirm = new ConfirmWidget(this);
    mConfirm->setGeometry(4, 60, 644, 326);
    applyCardStyle(mConfirm);
    mConfirm->hide();
    connect(mConfirm, &ConfirmWidget::keepVPNActive, this, &MainWindow::checkEnabledToolButton);
    connect(mConfirm, &ConfirmWidget::keepLZTActive, this, &MainWindow::keepLZTActive);
    connect(mConfirm, &ConfirmWidget::pause, this, &MainWindow::pauseVPN);
    connect(mConfirm, &ConfirmWidget::pauseLZT, this, &MainWindow::pauseLanZeroTrust);
    connect(mConfirm, &ConfirmWidget::shutDown, this, &MainWindow::userShutDown);
    mConfirm->stackUnder(mMenu);

    mCardBack = new CardBackWidget(this);
    mCardBack->setGeometry(4, 60, 644, 258);
    mCardBack->hide();
    mCardBack->stackUnder(mMenu);

    mShortcutsRetryTimer = new QTimer(this);
    mShortcutsRetryTimer->setSingleShot(true);
    connect(mShortcutsRetryTimer, &QTimer::timeout, this, [this] { loadShortcuts(true); });

    // Without the web GUI no profile, page or view is made, and the shortcuts card is hidden
    // because nothing would fill it.
    if (webGuiEnabled)
        buildWebElements();
    else
        ui->shortcutsFrame->hide();

    connect(core, &VPNServiceManager::authLevelChanged, this, &MainWindow::authChanged);
    connect(core, &VPNServiceManager::mfaEnabled, this, &MainWindow::mfaEnabled);
    // Widgets made after the menu, such as the web views, are stacked above their older siblings,
    // so the menu is raised again once they exist.
    mMenu->raise();

    ui->menuToolButton->setIcon(mMenuOffIcon);
    ui->utilityToolButton->setIcon(mUtilityOffIcon);
    ui->pinLineEdit->setStyleSheet(kPinEditNormalStyle);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());

    connect(WhiteLabel::instance(), &WhiteLabel::applicationNameChanged, this, &MainWindow::whitelabelChanged);
    connect(WhiteLabel::instance(), &WhiteLabel::whiteLabelChanged, this, &MainWindow::whitelabelChanged);

    mOnceAMinuteTimer = new QTimer(this);
    connect(mOnceAMinuteTimer, &QTimer::timeout, this, &MainWindow::onceAMinute);
    mOnceAMinuteTimer->start(onceAMinuteMs);
    // The timer fires for the first time only after a full interval, so the first round is run by
    // hand; updateDevMode below is treated alike.
    onceAMinute();
    if (!hasUDID())
        AppSettings(AppSettings::Scope::User).remove("pos");
    hide();
    mDevModeTimer = new QTimer(this);
    updateDevMode();
    connect(mDevModeTimer, &QTimer::timeout, this, &MainWindow::updateDevMode);
    mDevModeTimer->start(devModeMs);
    mWaitTimer = new QTimer(this);
    mWaitTimer->setInterval(1000);
    connect(mWaitTimer, &QTimer::timeout, this, &MainWindow::updateWaitSeconds);

    connect(core, &VPNServiceManager::bytesUpdate, this, &MainWindow::bytesUpdated);
    connect(core, &VPNServiceManager::vpnIpChanged, this, &MainWindow::onVpnIPChanged);
    connect(core, &VPNServiceManager::homeData, this, &MainWindow::homeData);
    connect(core, &VPNServiceManager::subscriptionData, this, &MainWindow::subscriptionData);
    connect(core, &VPNServiceManager::verifyFailed, this, &MainWindow::verifyFailed);
    connect(core, &VPNServiceManager::corePaused, this, &MainWindow::corePaused);
    connect(core, &VPNServiceManager::quit, this, &MainWindow::quit);
    connect(core, &VPNServiceManager::ipFailure, this, &MainWindow::showIPFailure);
    connect(core, &VPNServiceManager::registrationResult, this, &MainWindow::onRegistrationResult);
    connect(core, &VPNServiceManager::coreReset, this, &MainWindow::resetStatus);
    connect(core, &VPNServiceManager::commandError, this, &MainWindow::onCommandError);
    connect(core, &VPNServiceManager::noInternet, this, &MainWindow::onNoInternet);
    connect(core, &VPNServiceManager::cleaningUp, this, &MainWindow::onCleaningUp);
    connect(core, &VPNServiceManager::updateServers, this, &MainWindow::onSetServers);
    connect(core, &VPNServiceManager::waiting, this, &MainWindow::onWaiting);
    connect(core, &VPNServiceManager::serviceUnavailable, this, &MainWindow::shutDown);
    connect(core, &VPNServiceManager::startPaused, this, &MainWindow::onStartPaused);
    connect(mCardBack, &CardBackWidget::backClosed, this, &MainWindow::onCardBackClosed);
    TrayIconManager* tray = TrayIconManager::instance();
    connect(tray, &TrayIconManager::detailsTriggered, this, &MainWindow::showWindow);
    connect(tray, &TrayIconManager::exitTriggered, this, &MainWindow::exitTriggered);
    connect(tray, &TrayIconManager::mfaTriggered, this, &MainWindow::showMFA);
    connect(core, &VPNServiceManager::stateChanged, this, &MainWindow::vpnStateChanged);
    connect(core, &VPNServiceManager::stateWord, this, &MainWindow::vpnStateWordChanged);
    connect(core, &VPNServiceManager::lztEnabled, this, &MainWindow::onLZTEnabled);
    connect(core, &VPNServiceManager::lztCanDisable, this, &MainWindow::onLZTCanDisable);
    connect(core, &VPNServiceManager::lztEnforcing, this, &MainWindow::onLZTEnforcing);
    connect(core, &VPNServiceManager::lztUpdating, this, &MainWindow::onLZTUpdating);

    // The first state is set after the widgets exist and the core's state signals are connected,
    // because setGUIState touches the cards, the card's back and the tray icon.
    if (hasUDID()) {
        setGUIState(guiStateSettingUp);
        constructedTimer();
    } else {
        warn("Showing registration screen because there's no UDID");
        setGUIState(guiStateRegistering);
    }

    // The entry's application object carries the other instances' messages;
    // a plain application (the tests') has none.
    if (auto* app = qobject_cast<KYVSingleApplication*>(QCoreApplication::instance()))
        connect(app, &KYVSingleApplication::messageReceived, this, &MainWindow::messageReceived);

    const QString name = WhiteLabel::instance()->applicationName();
    ui->verifyFailedTitle->setText(kAppNameTitleHtmlFormat.arg(name));
    ui->verifyFailedContent->setText(kDeviceRemovedHtmlFormat.arg(name));
    setWindowTitle(name);

    connect(Log::instance(), &Log::logLevelChanged, this, &MainWindow::onLogLevelChanged);
    connect(core, &VPNServiceManager::mfaRequested, this, &MainWindow::showMFA);

    const AppSettings user(AppSettings::Scope::User);
    // A one-time request: the entry is removed once the window is shown, so it does not carry over
    // to the next start.
    if (user.contains("showUI")) {
        info("Showing ui since showUI is set");
        showWindow();
        user.remove("showUI");
    }
}

// Builds the login widget and two shortcuts views, the small one in the card and the large one
// over the window. Both shortcuts pages share mWebProfile, so its interceptor sees the requests of
// either. The profile has no parent and is deleted by hand in the destructor.
void MainWindow::buildWebElements()
{
    mMfaWidget = new MfaWebWidget(this);
    mMfaWidget->hide();
    connect(mMfaWidget, &MfaWebWidget::authorized, this, &MainWindow::onAuthorized);
    connect(mMfaWidget, &MfaWebWidget::launchExternalMFA, this, &MainWindow::launchExternalMFA);

    // Off the record: the shortcuts pages keep nothing on disk.
    mWebProfile = new QWebEngineProfile();
    // The interceptor calls this from a web-engine thread, so it has to go through apiHost(),
    // which locks, rather than read mApiHost.
    mWebProfile->setUrlRequestInterceptor(new KYVShortcutsRequestInterceptor([this] { return apiHost(); }, this));

    mLargeShortcutsFrame = new QFrame(this);
    mLargeShortcutsFrame->setFrameShape(QFrame::NoFrame);
    applyCardStyle(mLargeShortcutsFrame);
    mLargeShortcutsFrame->setGeometry(4, 60, 636, 326);
    mLargeShortcutsView = new QWebEngineView(this);
    // Inset by 4 on each side of the frame: 636 - 8 = 628 wide and 326 - 8 = 318 high, so the
    // frame shows around the view.
    mLargeShortcutsView->setGeometry(8, 64, 628, 318);
    mLargeShortcutsFrame->stackUnder(mLargeShortcutsView);
    mLargeShortcutsPage = new KYVShortcutsPage(mWebProfile, mLargeShortcutsView);
    mLargeShortcutsPage->setObjectName("Large Shortcuts Page");
    mLargeShortcutsView->setPage(mLargeShortcutsPage);
    mLargeShortcutsView->setContextMenuPolicy(Qt::NoContextMenu);
    connect(mLargeShortcutsPage, &QWebEnginePage::renderProcessTerminated, this, &MainWindow::onRenderProcessTerminated);

    mBackButton = new QPushButton(this);
    mBackButton->setIcon(QIcon(":/images/back_button_icon.svg"));
    mBackButton->setCursor(Qt::PointingHandCursor);
    mBackButton->move(564, 351);
    mBackButton->setText("Back");
    mBackButton->setFlat(true);
    mBackButton->setLayoutDirection(Qt::RightToLeft);
    mBackButton->setStyleSheet("QPushButton, QPushButton:pressed, QPushButton:hover { font-family: Inter; font-weight: bold; "
                               "font-size: 11px; background-color: white; color: #2B80BB;; border: none;}");
    // The stacking is frame, view, button: the button lies within the view's area and has to stay
    // on top to be clickable.
    mLargeShortcutsView->stackUnder(mBackButton);
    connect(mBackButton, &QPushButton::clicked, this, &MainWindow::onCloseShortcuts);
    mLargeShortcutsFrame->hide();
    mLargeShortcutsView->hide();
    mBackButton->hide();

    mShortcutsView = new QWebEngineView(ui->shortcutsFrame);
    auto* smallPage = new KYVShortcutsPage(mWebProfile, mShortcutsView);
    connect(smallPage, &KYVShortcutsPage::showMore, this, &MainWindow::onShowMore);
    mShortcutsPage = smallPage;
    mShortcutsPage->setObjectName("Shortcuts Page");
    connect(mShortcutsPage, &QWebEnginePage::renderProcessTerminated, this, &MainWindow::onRenderProcessTerminated);
    mShortcutsView->setPage(mShortcutsPage);
    mShortcutsView->setContextMenuPolicy(Qt::NoContextMenu);
    // The view covers shortcutsWidget exactly and starts hidden, so that widget is what the card
    // shows until the view is made visible.
    mShortcutsView->setGeometry(ui->shortcutsWidget->geometry());
    ui->shortcutsWidget->stackUnder(mShortcutsView);
    mShortcutsView->hide();
    connect(smallPage, &KYVShortcutsPage::pageLoadFinished, this, &MainWindow::shortcutsLoadFinished);
}

// The pages run on the profile, so they go first: a profile released while
// a page still uses it is kept alive by the engine and can crash the exit.
MainWindow::~MainWindow()
{
    hide();
    if (TrayIconManager::exists())
        TrayIconManager::destroyInstance();
    VPNServiceManager::cleanUp(false);
    ui.reset();
    // Each shortcuts view takes its page with it, the page being its child.
    delete mShortcutsView;
    delete mLargeShortcutsView;
    delete mMfaWidget;
    delete mWebProfile;
}

// Chooses the hosts at start: the defaults, the internal pair when "veltoInternal" has any value
// at all, and empty hosts when "testMode" is "1". The test-mode check comes last and so wins over
// both. With an empty API host carriesToken answers false and no bearer token is added.
void MainWindow::startHosts(QString& authHost, QString& apiHost)
{
    authHost = QStringLiteral(KYV_DEFAULT_AUTH_HOST);
    apiHost = QStringLiteral(KYV_DEFAULT_API_HOST);
    if (!VTSettings::getSetting("veltoInternal").empty()) {
        authHost = QStringLiteral(KYV_INTERNAL_AUTH_HOST);
        apiHost = QStringLiteral(KYV_INTERNAL_API_HOST);
    }
    if (VTSettings::getSetting("testMode") == "1") {
        authHost.clear();
        apiHost.clear();
    }
}

// Takes effect only if called before the first instance(), because the constructor reads both
// values once when it starts its timers.
void MainWindow::setTimerIntervals(int onceAMinute, int devMode)
{
    onceAMinuteMs = onceAMinute;
    devModeMs = devMode;
}

QString MainWindow::authHost() const
{
    QMutexLocker lock(&mHostMutex);
    return mAuthHost;
}

// Called from the web-engine thread by the request interceptor; it returns a copy made under the
// lock, so the text cannot change in the reader's hands.
QString MainWindow::apiHost() const
{
    QMutexLocker lock(&mHostMutex);
    return mApiHost;
}

// Painted before the line is written, so that whoever waits on the log
// (the screenshot harness) sees the window as it says.
void MainWindow::shown()
{
    if (!isVisible())
        return;
    // repaint paints at once, while update would only queue the painting until after the log line.
    repaint();
    debug(QStringLiteral("Window shows GUI state %1").arg(mGuiState));
}

void MainWindow::on_pinButton_clicked()
{
    setGUIState(guiStateRegistering);
}

// Runs on each edit: returns the field to its normal look and enables saving only with 4 or 6
// characters. A fifth character disables the button again; whether they are digits is not checked
// here.
void MainWindow::onPinChanged()
{
    ui->pinLineEdit->setStyleSheet(kPinEditNormalStyle);
    const int length = static_cast<int>(ui->pinLineEdit->text().size());
    ui->saveButton->setEnabled(length == 4 || length == 6);
}

// setChecked emits toggled when the value changes, and saseToolButtonToggled would take that for a
// click and resume or ask to pause. Callers therefore need the button's signals blocked, as
// setGUIState does.
void MainWindow::showToggle(const QIcon& icon, bool checked)
{
    ui->saseEnableToolButton->setVisible(mPauseAllowed);
    ui->saseEnableToolButton->setEnabled(true);
    ui->saseEnableToolButton->setIcon(icon);
    ui->saseEnableToolButton->setChecked(checked);
}

// Zeroes the count even when no timer exists. setGUIState calls this for any state but
// no-internet, so a countdown does not outlive its display.
void MainWindow::dropNoInternetTimer()
{
    if (mNoInternetTimer) {
        mNoInternetTimer->stop();
        delete mNoInternetTimer.data();
    }
    mNoInternetSeconds = 0;
}

// deleteLater keeps the timer alive until control is back in the event loop, so this may run from
// the timer's own timeout; the pointer is cleared by hand because it would otherwise stay set
// until then.
void MainWindow::dropPauseTimer()
{
    if (mPauseTimer) {
        mPauseTimer->stop();
        mPauseTimer->deleteLater();
    }
    mPauseTimer.clear();
}

// Three guards may keep the current state, yet each still selects the page for the requested one.
// Past them the new state is stored first, and the icons, the card and the page follow it.
void MainWindow::setGUIState(MainWindow::guiState state)
{
    const int s = state;
    if (s != mGuiState)
        info(QStringLiteral("MainWindow::setGUIState called: %1").arg(guiStateToString(s)));
    ui->saseRefreshToolButton->setVisible(s == guiStateConnected);
    // Once routes are being applied, a late connecting report would set the text back a step, so
    // only the page is refreshed.
    if (mGuiState == guiStateApplyingRoutes && s == guiStateConnecting) {
        info("discarding extra switch to connecting, we are almost done");
        setPageForGUIState(guiStateConnecting);
        return;
    }
    // guiStateExiting is final here: later reports no longer change the card during shutdown.
    if (mGuiState == guiStateExiting) {
        warn("Not switching gui states because we are exiting");
        setPageForGUIState(s);
        return;
    }
    // The disconnect that follows an administrator's pause must not replace "Paused by
    // Administrator" with "Paused" and bring back the toggle.
    if (mGuiState == guiStateCorePaused && s == guiStateDisconnected) {
        setPageForGUIState(guiStateDisconnected);
        return;
    }
    mCardBack->applyGUIState(s);
    const bool changed = s != mGuiState;
    mGuiState = s;
    updateRefreshSpacer();
    updateWindowIcon();
    if (s != guiStateNoInternet)
        dropNoInternetTimer();

    const QString name = WhiteLabel::instance()->applicationName();
    // The toggle is set by code below; with signals on, that would reach saseToolButtonToggled as
    // if the user had clicked. Afterwards the former setting is restored rather than simply
    // cleared, so a caller that had already blocked the signals keeps them blocked.
    const bool blocked = ui->saseEnableToolButton->blockSignals(true);
    if (s != guiStateInactive || changed)
        applyStateEffects(s, name);
    else
        applyStateEffects(-guiStateInactive, name);
    ui->saseEnableToolButton->blockSignals(blocked);
    setPageForGUIState(s);
    shown();
}

// The card's row of a state; the inactive row is passed negated when the
// state did not change, which leaves out its page line.
void MainWindow::applyStateEffects(int state, const QString& name)
{
    QLabel* text = ui->saseSubLabel;
    QSvgWidget* icon = ui->saseStateIcon;
    switch (state) {
    case guiStateDisconnected:
    case guiStateCorePaused:
        // Both pauses share the lower part and differ in the toggle: a user's pause leaves it
        // usable where mPauseAllowed permits, an administrator's hides and disables it so that the
        // user cannot resume from here.
        if (state == guiStateDisconnected) {
            debug("setGUIState: guiStateDisconnected - SASE enable");
            showToggle(mToggleMidIcon, false);
            text->setText("Paused");
        } else {
            debug("setGUIState: guiStateCorePaused - SASE disable");
            ui->saseEnableToolButton->setChecked(false);
            ui->saseEnableToolButton->setIcon(mToggleMidIcon);
            ui->saseEnableToolButton->hide();
            ui->saseEnableToolButton->setEnabled(false);
            text->setText("Paused by Administrator");
        }
        applyInactiveHeaderStyle(ui->saseGradientWidget);
        icon->load(kSaseOffImage);
        updateMfaState();
        if (mShortcutsEnabled)
            loadShortcuts(false);
        mTunnelAddress.clear();
        mCardBack->setVpnIP(QString());
        break;
    case guiStateConnecting:
        debug("setGUIState: guiStateConnecting - SASE enable");
        showToggle(mToggleOnIcon, true);
        applyInactiveHeaderStyle(ui->saseGradientWidget);
        icon->load(kSaseOffImage);
        text->setText(kFindingFastestLocationText);
        // A fresh connection starts counting at zero, which also makes the connected case write
        // "Connected" again.
        mBytesSecured = 0;
        break;
    case guiStateConnected:
        debug("setGUIState: guiStateConnected - SASE enable");
        showToggle(mToggleOnIcon, true);
        applyActiveHeaderStyle(ui->saseGradientWidget);
        icon->load(kSaseOnImage);
        // With bytes already counted the label is left alone, so a repeated connected report does
        // not overwrite what it shows.
        if (mBytesSecured == 0)
            text->setText("Connected");
        mMenu->clearConnectionNotifications();
        updateMfaState();
        if (mShortcutsEnabled)
            loadShortcuts(false);
        break;
    case guiStateDisconnecting:
    case guiStateExiting:
        debug("setGUIState: guiStateDisconnecting/guiStateExiting - SASE enable");
        ui->saseEnableToolButton->setEnabled(true);
        ui->saseEnableToolButton->setIcon(mToggleOnIcon);
        ui->saseEnableToolButton->setChecked(false);
        applyInactiveHeaderStyle(ui->saseGradientWidget);
        icon->load(kSaseOffImage);
        text->setText(state == guiStateDisconnecting ? kDisconnectingText : QStringLiteral("Exiting..."));
        mBytesSecured = 0;
        break;
    case guiStateRegistering: {
        icon->load(kSaseErrorImage);
        ui->saveButton->setText(kRegisterText);
        const QString pin = QGuiApplication::clipboard()->text();
        if (pin.size() == 4 || pin.size() == 6) {
            ui->pinLineEdit->setText(pin);
            // setText emits nothing when the field already holds this text, so the button is
            // updated by a direct call.
            onPinChanged();
        }
        break;
    }
    case guiStateInactive:
    case -guiStateInactive:
        if (state > 0)
            debug("Setting current index to inactive page");
        applyInactiveHeaderStyle(ui->saseGradientWidget);
        icon->load(kSaseErrorImage);
        text->setText("Inactive");
        break;
    case guiStateIPFailure:
        icon->load(kSaseErrorImage);
        ui->ipFailureLabel->setText(kConnectionBlockedHtml.arg(name));
        break;
    case guiStateNoInternet:
        applyInactiveHeaderStyle(ui->saseGradientWidget);
        icon->load(kSaseNoInternetImage);
        mBytesSecured = 0;
        break;
    case guiStateCleaningUp:
        ui->saseEnableToolButton->setIcon(mToggleOnIcon);
        applyInactiveHeaderStyle(ui->saseGradientWidget);
        icon->load(kSaseOffImage);
        text->setText(kCleaningUpHtml);
        mBytesSecured = 0;
        break;
    case guiStateSettingUp:
        ui->saseEnableToolButton->setIcon(mToggleOnIcon);
        ui->saseEnableToolButton->hide();
        icon->load(kSaseErrorImage);
        text->setText("Securing Data");
        mBytesSecured = 0;
        break;
    case guiStateApplyingRoutes:
        applyInactiveHeaderStyle(ui->saseGradientWidget);
        text->setText(kApplyingRoutesText);
        break;
    default:
        break;
    }
}

// Called on each setGUIState, even one whose change was dropped. Registration, inactive, IP
// failure and setting up each have a page of their own; the cards page, index 0, serves other
// states.
void MainWindow::setPageForGUIState(int state)
{
    switch (state) {
    case guiStateRegistering:
        ui->stackedWidget->setCurrentIndex(1);
        return;
    case guiStateInactive:
        ui->stackedWidget->setCurrentIndex(2);
        return;
    case guiStateIPFailure:
        ui->stackedWidget->setCurrentIndex(4);
        return;
    case guiStateSettingUp:
        ui->stackedWidget->setCurrentIndex(3);
        return;
    default:
        break;
    }
    // States numbered after guiStateSettingUp leave the current page as it is, which ties this
    // test to the enum's order. Before the subscription has arrived the cards page is held back
    // too.
    if (state > guiStateSettingUp || !mSubscriptionReceived)
        return;
    ui->stackedWidget->setCurrentIndex(0);
    mStartupMovie->stop();
    AppSettings user(AppSettings::Scope::User);
    // The walkthrough appears once per user: the entry is written as soon as the strip is shown,
    // not when it is finished, so leaving the program halfway does not bring it back.
    if (user.contains("FTUDone"))
        return;
    ui->ftuWidget->setApplicationName(WhiteLabel::instance()->applicationName());
    ui->ftuWidget->setMfaEnabled(mMfaEnabled);
    applyDarkCardStyle(ui->ftuWidget);
    ui->bottomStackedWidget->setCurrentIndex(1);
    ui->bottomWidget->show();
    user.setValue("FTUDone", "true");
    connect(ui->ftuWidget, &FTUWidget::done, this, &MainWindow::onFTUClosed, Qt::UniqueConnection);
}

// Works out the GUI state again from the stored mVpnState, without a new report from the core.
// With force, the checks of mPause and mExiting are skipped, as when verifyFailed reports
// recovery; without it, as after a wait, they can leave the display unchanged.
void MainWindow::setGUIStateFromVPNState(bool force)
{
    debug(QStringLiteral("Setting gui state from vpn state, vpn state is %1").arg(vpnStateName(mVpnState)));
    const auto connecting = [&](const char* refusal) {
        if (force || (!mPause && !mExiting))
            setGUIState(guiStateConnecting);
        else
            info(refusal);
    };
    switch (mVpnState) {
    case VPNServiceManager::Disconnected:
        // An unforced disconnect that is neither a pause nor an exit shows as connecting, because
        // vpnStateChanged passes such a disconnect on to reconnectDecision.
        if (force)
            setGUIState(guiStateDisconnected);
        else if (mPause)
            info("Not switching to disconnected gui state because we are paused");
        else if (mExiting)
            info("Not switching to disconnected gui state because we are exiting");
        else
            setGUIState(guiStateConnecting);
        break;
    case VPNServiceManager::Connecting:
        connecting("VPN state is connecting: Not switching to connecting gui state because we are paused or exiting");
        break;
    case VPNServiceManager::Connected:
        setGUIState(guiStateConnected);
        break;
    case VPNServiceManager::Pausing:
    case VPNServiceManager::ExitingService:
        setGUIState(guiStateDisconnecting);
        break;
    case VPNServiceManager::AbnormallyDisconnected:
    case VPNServiceManager::ConnectionFailed:
        connecting("VPN State is abnormally disconnected or connection failed: Not switching to connecting gui state "
                   "because we are paused or exiting");
        break;
    case VPNServiceManager::UserPaused:
        // The user has already asked to resume, so the pause reported here is out of date and
        // connecting is shown, unless the present state takes precedence.
        if (mConnectWanted) {
            if (mGuiState == guiStateRegistering || mGuiState == guiStateInactive || mGuiState == guiStateCorePaused ||
                mGuiState == guiStateApplyingRoutes)
                info(QStringLiteral("Not switching to connecting gui state because we are %1").arg(guiStateToString(mGuiState)));
            else
                setGUIState(guiStateConnecting);
        } else {
            mPause = true;
            if (force || mGuiState < guiStateRegistering || mGuiState > guiStateCorePaused)
                setGUIState(guiStateDisconnected);
            else
                info(QStringLiteral("Not switching to disconnected gui state because we are %1").arg(guiStateToString(mGuiState)));
        }
        break;
    case VPNServiceManager::Ended:
        setGUIState(guiStateDisconnected);
        break;
    default:
        break;
    }
}

// Stores the core's report, then decides separately what to show and whether to ask for a
// connection. vpnStateWordChanged and resetStatus also call it with a state of their own, so it
// has to cope with the same state twice.
void MainWindow::vpnStateChanged(VPNServiceManager::vpnState state)
{
    const int v = state;
    if (v != mVpnState)
        info(QStringLiteral("MainWindow::vpnStateChanged: %1").arg(vpnStateName(v)));
    mVpnState = v;
    if (v == VPNServiceManager::ExitingService && VPNServiceManager::exists()) {
        info("Core is exiting, so asking vpn object to disconnect from it");
        VPNServiceManager::instance()->disconnectFromCore();
    }
    const bool heldPage = mGuiState == guiStateRegistering || mGuiState == guiStateInactive;
    if (v == VPNServiceManager::Connected) {
        if (!heldPage) {
            setGUIState(guiStateConnected);
            mMenu->onAnalyzerPassed(kNoConnectionTitle);
        }
        // The wish to resume is fulfilled. Left set, it would turn the next user pause into a
        // reconnect.
        mConnectWanted = false;
        return;
    }
    mCardBack->resetDetails();
    // True for registration, core pause and whatever the enum places between them; reordering the
    // enum would change which displays survive a disconnect or a pause.
    const bool pausedRange = mGuiState >= guiStateRegistering && mGuiState <= guiStateCorePaused;
    switch (v) {
    case VPNServiceManager::Disconnected:
        if (!pausedRange && mPause)
            setGUIState(guiStateDisconnected);
        // A pause, an exit or a held page ends here; any other disconnect is unexpected and goes
        // on to reconnectDecision.
        if (mPause || mExiting || heldPage)
            return;
        reconnectDecision();
        break;
    case VPNServiceManager::Connecting:
        // While the no-internet display is up, a connecting report does not replace it, and mPause
        // and the pause timer are left alone as well.
        if (heldPage || mGuiState == guiStateNoInternet)
            break;
        if (mPause)
            info("Setting mPause to false because vpn state is connecting");
        mPause = false;
        dropPauseTimer();
        setGUIState(guiStateConnecting);
        break;
    case VPNServiceManager::Pausing:
        if (!pausedRange)
            setGUIState(guiStateDisconnecting);
        break;
    case VPNServiceManager::AbnormallyDisconnected:
    case VPNServiceManager::ConnectionFailed:
        if (mGuiState != guiStateDisconnecting && !heldPage && mGuiState != guiStateCleaningUp)
            setGUIState(guiStateConnecting);
        // If the user has paused, a failure during clean-up ends in the paused display; otherwise
        // cleaning up stays shown while reconnectDecision runs below.
        if (mGuiState == guiStateCleaningUp && mPause)
            setGUIState(guiStateDisconnected);
        if (mPause || mExiting || heldPage)
            return;
        reconnectDecision();
        break;
    case VPNServiceManager::UserPaused:
        // A pause that arrives after the user pressed resume is answered with a connect request.
        // The flag is cleared at once, so one resume gives one such request and a later pause is
        // accepted.
        if (mConnectWanted) {
            debug("User requested resume, so reconnecting");
            VPNServiceManager::instance()->sendConnectToVPNRequest();
            mConnectWanted = false;
        } else {
            mPause = true;
            if (!pausedRange)
                setGUIState(guiStateDisconnected);
        }
        break;
    case VPNServiceManager::Ended:
        setGUIState(guiStateDisconnected);
        break;
    default:
        break;
    }
}

// Decides whether an unexpected disconnect is followed by a connect request. Until the
// start-paused setting is known nothing is sent, since connecting too early could go against it. A
// paused start is honoured once: mStartPaused is cleared, so the next call asks for a connection.
void MainWindow::reconnectDecision()
{
    if (!mStartPausedKnown) {
        info("Not telling core to connect yet since we don't know if startPaused is set or not yet");
        return;
    }
    if (mStartPaused) {
        debug("Starting paused, setting pause now since mStartPaused is set");
        pauseVPN(-1);
        mStartPaused = false;
        return;
    }
    debug("Not paused or exiting or updating or inactive or registering, so reconnecting");
    VPNServiceManager::instance()->sendConnectToVPNRequest();
}

void MainWindow::vpnStateWordChanged(VPNServiceManager::vpnGenericState word)
{
    const int w = word;
    if (w == mLastStateWord) {
        debug(QStringLiteral("vpnStateWordChanged got duplicate, ignoring:%1").arg(w));
        return;
    }
    debug(QStringLiteral("vpnStateWordChanged :%1").arg(w));
    mLastStateWord = w;
    if (mGuiState == guiStateExiting || mGuiState == guiStateRegistering || mGuiState == guiStateInactive ||
        w > VPNServiceManager::wordReconnecting || w < 0)
        return;
    // Address assignment and route setup share one display. The connected word goes through
    // vpnStateChanged, not setGUIState, so that mVpnState and mConnectWanted are updated too; any
    // other word within range counts as connecting.
    if (w == VPNServiceManager::wordAssignIp || w == VPNServiceManager::wordAddRoutes)
        setGUIState(guiStateApplyingRoutes);
    else if (w == VPNServiceManager::wordConnected)
        vpnStateChanged(VPNServiceManager::Connected);
    else
        setGUIState(guiStateConnecting);
}

// Recovery recomputes the state with force, so that mPause does not hold the display on the
// inactive page. A failure does not interrupt registration, and a repeated one changes nothing but
// mVerified.
void MainWindow::verifyFailed(bool failed)
{
    debug(QStringLiteral("MainWindow::verifyFailed called, gui state is %1").arg(guiStateToString(mGuiState)));
    mVerified = !failed;
    if (!failed)
        setGUIStateFromVPNState(true);
    else if (mGuiState != guiStateRegistering && mGuiState != guiStateInactive)
        setGUIState(guiStateInactive);
}

// vpnStateChanged leaves the no-internet display in place for a connecting report, so setGUIState
// is called as well to move on from it. A pause, an exit or a missing UDID ends the method first,
// since no connection is wanted then.
void MainWindow::resetStatus()
{
    if (mPause || mExiting || getUDID().isEmpty())
        return;
    warn("Setting state to connecting in mainWindow::resetStatus");
    vpnStateChanged(VPNServiceManager::Connecting);
    setGUIState(guiStateConnecting);
    VPNServiceManager::instance()->sendStatusRequest();
}

// Drops a pending resume, so that a following user-paused report is not answered with a connect
// request. mPause is set even while registration or the inactive page stays up.
void MainWindow::corePaused()
{
    mPause = true;
    mConnectWanted = false;
    if (mGuiState != guiStateRegistering && mGuiState != guiStateInactive)
        setGUIState(guiStateCorePaused);
}

void MainWindow::onCleaningUp()
{
    if (mGuiState != guiStateRegistering && mGuiState != guiStateInactive)
        setGUIState(guiStateCleaningUp);
}

void MainWindow::showIPFailure()
{
    setGUIState(guiStateIPFailure);
}

// Shows one countdown step per call and lowers the count. From 2, three calls show two seconds,
// one second and retrying now; the last one drops the timer. If the state has changed meanwhile,
// the timer goes without the label being touched.
void MainWindow::updateNoInternetLabel()
{
    if (mGuiState != guiStateNoInternet) {
        dropNoInternetTimer();
        return;
    }
    if (mNoInternetSeconds == 0) {
        ui->saseSubLabel->setText(kUnableToConnectText + kRetryingNowText);
        dropNoInternetTimer();
    } else if (mNoInternetSeconds == 1) {
        ui->saseSubLabel->setText(kUnableToConnectText + kRetryingInOneSecondText);
        --mNoInternetSeconds;
    } else {
        ui->saseSubLabel->setText(kUnableToConnectText + kRetryingInSecondsFormat.arg(mNoInternetSeconds));
        --mNoInternetSeconds;
    }
}

// Counts the wait down by one per tick and then returns to the display that fits the VPN state.
// With mWaitSeconds at 2 the first two ticks lower it to 0 and the third stops the timer.
void MainWindow::updateWaitSeconds()
{
    if (mWaitSeconds > 0) {
        --mWaitSeconds;
        return;
    }
    mWaitTimer->stop();
    setGUIStateFromVPNState(false);
}

// Answers the user's click, since setGUIState blocks the signal for its own changes. Switching off
// goes through confirmPause; this method itself leaves mPause as it is.
void MainWindow::saseToolButtonToggled(bool checked)
{
    info(QStringLiteral("saseToolButtonToggled: checked is %1").arg(checked ? 1 : 0));
    if (checked) {
        ui->saseEnableToolButton->setIcon(mToggleOnIcon);
        resume();
        return;
    }
    ui->saseEnableToolButton->setIcon(mToggleMidIcon);
    ui->saseEnableToolButton->setVisible(mPauseAllowed);
    confirmPause();
}

// The order matters: mPause must be false and mConnectWanted true before the state is recomputed,
// or the unforced call would refuse to show connecting, and a stored user pause would set mPause
// again.
void MainWindow::resume()
{
    mConfirm->hide();
    if (mPause)
        info("Setting mPause to false because tool button is checked");
    mPause = false;
    mConnectWanted = true;
    showWindow();
    connectToVPN();
    setGUIStateFromVPNState(false);
    dropPauseTimer();
}

void MainWindow::refreshClicked()
{
    // Hidden at once, so a second click cannot ask for another reconnect while the first is under
    // way.
    ui->saseRefreshToolButton->hide();
    updateRefreshSpacer();
    info("refreshToolButton clicked");
    setGUIState(guiStateDisconnecting);
    mCardBack->showReconnecting();
    VPNServiceManager::instance()->sendReconnect();
}

// The gap is 12 wide only while the state is connected and pausing is allowed, the conditions
// under which both the refresh button and the toggle show; otherwise it is 0. A layout does not
// notice changeSize by itself, so it is invalidated to be computed anew.
void MainWindow::updateRefreshSpacer()
{
    const int width = mGuiState == guiStateConnected && mPauseAllowed ? 12 : 0;
    ui->refreshSpacer->changeSize(width, 12, QSizePolicy::Fixed, QSizePolicy::Fixed);
    ui->horizontalLayout_2->invalidate();
}

void MainWindow::updateWindowIcon()
{
    // SIEM and endpoint count as active by subscription alone; LZT must also be enforcing and SASE
    // also connected. With only SASE subscribed, the icon is therefore inactive while connecting
    // and active once connected.
    const bool active = mSiemSubscribed || mEndpointSubscribed || (mLztSubscribed && mLztEnforcing) ||
        (mSaseSubscribed && mGuiState == guiStateConnected);
    if (TrayIconManager::exists())
        TrayIconManager::instance()->setTrayIcon(active ? TrayIconManager::kActiveImage : TrayIconManager::kConnectingImage);
    setWindowIcon(QIcon(active ? kWindowActiveIcon : kWindowInactiveIcon));
}
