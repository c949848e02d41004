/*
 * Keeps one tray icon for the process and links it with the core's signals. Core notifications
 * change the identity entry, the tooltip and the pending state; clicks on the icon, menu or
 * balloon leave as signals for others to act on. While an identity prompt is pending, a chain of
 * single-shot timers alternates the icon's image, and clearing the pending flag ends the chain at
 * its next step. Several slots use the menu's actions, so the icon and menu are built before any
 * core signal is connected.
 */
#include "gui/TrayIconManager.h"

#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/WebGuiSwitch.h"
#include "gui/WhiteLabel.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QTimer>

#include <array>
#include <mutex>

namespace {

const QString kConnectingTray = QStringLiteral(":/images/whitelabel/connecting-tray.png");
const QString kBlueTray = QStringLiteral(":/images/whitelabel/blue-tray.png");
const QString kDisconnectedTray = QStringLiteral(":/images/whitelabel/disconnected-tray.png");
// The wait after each blink step, indexed by mBlinkIndex: three short steps and one long rest.
constexpr std::array<int, 4> kBlinkDelaysMs{200, 200, 200, 2000};

std::unique_ptr<TrayIconManager> theManager;
// Creation happens once per process: after destroyInstance() the flag stays set, and instance()
// returns null instead of building a second manager.
std::once_flag created;

} // namespace

TrayIconManager* TrayIconManager::instance()
{
    std::call_once(created, [] { theManager.reset(new TrayIconManager(nullptr)); });
    return theManager.get();
}

// Lets a caller ask for the manager without creating it, as instance() would.
bool TrayIconManager::exists()
{
    return theManager != nullptr;
}

void TrayIconManager::destroyInstance()
{
    if (!theManager)
        return;
    theManager->mTrayIcon->hide();
    // Moving the pointer out first makes exists() false while the destructor runs at the end of
    // this scope.
    std::unique_ptr<TrayIconManager> gone = std::move(theManager);
}

// The static unique_ptr owns the manager, so the QObject base gets no parent; the argument is only
// kept as the parent for the tray icon.
TrayIconManager::TrayIconManager(QObject* parent) : QObject(nullptr), mParent(parent)
{
    createTrayIcon();
    mTrayIcon->show();
    connect(WhiteLabel::instance(), &WhiteLabel::whiteLabelChanged, this, &TrayIconManager::whiteLabelChanged);
    VPNServiceManager* core = VPNServiceManager::instance();
    connect(core, &VPNServiceManager::mfaEnabled, this, &TrayIconManager::mfaEnabled);
    connect(core, &VPNServiceManager::authLevelChanged, this, [this](int level, const QString&) { authLevelChanged(level); });
    connect(core, &VPNServiceManager::multipleUsers, this, &TrayIconManager::multipleUsers);
    connect(this, &TrayIconManager::signoutTriggered, core, &VPNServiceManager::sendSignOut);
    // The core asks for the identity check: the prompt waits for the user.
    connect(core, &VPNServiceManager::mfaRequested, this, &TrayIconManager::setMfaPending);
}

// The menu goes before the icon that shows it.
TrayIconManager::~TrayIconManager()
{
    mTrayIcon->setContextMenu(nullptr);
    mMenu.reset();
    mTrayIcon.reset();
}

void TrayIconManager::createTrayIcon()
{
    // Both objects are released before their replacements are made. The icon must exist before
    // setImage() below, which writes to it.
    mTrayIcon.reset();
    mTrayIcon = std::make_unique<QSystemTrayIcon>(mParent);
    mMenu.reset();
    mMenu = std::make_unique<QMenu>();
    createActions();
    mMenu->addAction(mNameAction);
    mMenu->addSeparator();
    mMenu->addAction(mAuthAction);
    mMenu->addAction(mDetailsAction);
    mMenu->addAction(mExitAction);
    mTrayIcon->setContextMenu(mMenu.get());
    setImage(kDisconnectedTray);
    connect(mTrayIcon.get(), &QSystemTrayIcon::activated, this, &TrayIconManager::actionActivated);
    connect(mTrayIcon.get(), &QSystemTrayIcon::messageClicked, this, &TrayIconManager::messageClicked);
}

// The actions belong to the manager, not to the menu. The identity entry starts hidden with the
// "raise level" handler attached; mfaEnabled() or level 2 makes it visible, and authLevelChanged()
// swaps its handler.
void TrayIconManager::createActions()
{
    mNameAction = new QAction(tr("KYV Connect"), this);
    mAuthAction = new QAction(tr("&Raise Authentication Level"), this);
    connect(mAuthAction, &QAction::triggered, this, &TrayIconManager::mfaTriggered);
    mAuthAction->setVisible(false);
    mDetailsAction = new QAction(tr("&Details"), this);
    connect(mDetailsAction, &QAction::triggered, this, &TrayIconManager::detailsTriggered);
    mExitAction = new QAction(tr("Exit"), this);
    connect(mExitAction, &QAction::triggered, this, &TrayIconManager::exitTriggered);
}

void TrayIconManager::setImage(const QString& path)
{
    // The path is kept because a QIcon does not give it back; imagePath() reads it.
    mImagePath = path;
    mTrayIcon->setIcon(QIcon(path));
}

void TrayIconManager::setTrayIcon(int kind)
{
    // A kind that is neither active nor disconnected shows the connecting image. While a prompt is
    // pending, the next blink step replaces whatever is set here.
    const QString path = kind == kActiveImage ? kBlueTray : kind == kDisconnectedImage ? kDisconnectedTray
                                                                                       : kConnectingTray;
    if (!path.isEmpty())
        setImage(path);
}

void TrayIconManager::actionActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Trigger is the plain click; other reasons, such as a double click or the context menu, raise
    // no signal here.
    if (reason == QSystemTrayIcon::Trigger)
        emit detailsTriggered();
}

void TrayIconManager::authLevelChanged(int level)
{
    // Dropping both handlers first keeps one on the entry however often a
    // level repeats.
    if (level == 1) {
        mAuthAction->setText(tr("&Raise Authentication Level"));
        disconnect(mAuthAction, &QAction::triggered, this, &TrayIconManager::mfaTriggered);
        disconnect(mAuthAction, &QAction::triggered, this, &TrayIconManager::signoutTriggered);
        connect(mAuthAction, &QAction::triggered, this, &TrayIconManager::mfaTriggered);
    } else if (level == 2) {
        // At level 2 the same entry signs the user out, and it is shown even if mfaEnabled(false)
        // had hidden it. Level 1 leaves the visibility alone, and other levels change neither text
        // nor handler.
        mAuthAction->setText(tr("Verified | Sign Out"));
        disconnect(mAuthAction, &QAction::triggered, this, &TrayIconManager::mfaTriggered);
        disconnect(mAuthAction, &QAction::triggered, this, &TrayIconManager::signoutTriggered);
        mAuthAction->setEnabled(true);
        mAuthAction->setVisible(true);
        connect(mAuthAction, &QAction::triggered, this, &TrayIconManager::signoutTriggered);
    }
    // Stored before the refresh, because whiteLabelChanged() reads the level to choose the
    // tooltip.
    mAuthLevel = level;
    whiteLabelChanged();
}

void TrayIconManager::mfaEnabled(bool enabled)
{
    mAuthAction->setVisible(enabled);
}

void TrayIconManager::multipleUsers(bool multiple)
{
    if (!webGuiEnabled)
        return;
    mMultipleUsers = multiple;
    // Several users cancel a waiting prompt: blinkIcon() finds the flag cleared and arms no new
    // timer, and setMfaPending() ignores requests until the state ends.
    if (multiple)
        mMfaPending = false;
}

void TrayIconManager::whiteLabelChanged()
{
    const QString name = WhiteLabel::instance()->applicationName();
    // With the name "KYV Connect", level 2 gives "KYV Connect:  Verified" and any other level the
    // bare name.
    mTrayIcon->setToolTip(mAuthLevel == 2 ? QStringLiteral("%1:  Verified").arg(name) : name);
    mNameAction->setText(name);
}

void TrayIconManager::setMfaPending()
{
    // exchange() sets the flag and tells whether it was set already, so a repeated request during
    // a pending prompt starts no second timer chain. The tests before it come first so that a
    // refused request leaves the flag untouched.
    if (!webGuiEnabled || mMultipleUsers || mMfaPending.exchange(true))
        return;
    mBlinkIndex = 0;
    blinkIcon();
}

void TrayIconManager::messageClicked()
{
    // Ordinary balloons use the same signal, so a click counts only while a prompt waits.
    if (!webGuiEnabled || !mMfaPending)
        return;
    emit mfaTriggered();
    mMfaPending = false;
}

void TrayIconManager::blinkIcon()
{
    if (!webGuiEnabled || !mMfaPending)
        return;
    // The index moves before it is used. From 0 the steps are 1 (connecting, 200 ms), 2 (blue, 200
    // ms), 3 (connecting, 2000 ms) and 0 (blue, 200 ms), a round of 2600 ms.
    if (++mBlinkIndex > 3)
        mBlinkIndex = 0;
    const int delay = kBlinkDelaysMs[static_cast<size_t>(mBlinkIndex)];
    const QString image = mBlinkIndex % 2 == 0 ? kBlueTray : kConnectingTray;
    Log::write(QStringLiteral("Setting tray icon to: %1").arg(image), 4);
    setImage(image);
    // Short steps ask for a precise timer because coarse ones may drift by some percent. With this
    // object as context, a pending shot dies with the manager.
    QTimer::singleShot(delay, delay < 2000 ? Qt::PreciseTimer : Qt::CoarseTimer, this, &TrayIconManager::blinkIcon);
}

void TrayIconManager::showBalloon(const QString& text)
{
    mLastBalloonText = text;
    mTrayIcon->showMessage(tr("You're Protected"), text, QSystemTrayIcon::NoIcon, kBalloonMs);
}

void TrayIconManager::showProtectedMessage()
{
    // The name is joined outside the translated text, so a translation has to keep the leading
    // space.
    showBalloon(WhiteLabel::instance()->applicationName() + tr(" is still keeping you secure in the background"));
}

void TrayIconManager::showPausedMessage(int minutes)
{
    const QString name = WhiteLabel::instance()->applicationName();
    // Zero and negative values have no usable count and read "shortly"; 1 gets the singular, and 5
    // gives "resume in 5 minutes".
    if (minutes <= 0)
        showBalloon(name + tr(" will continue running and resume shortly"));
    else if (minutes == 1)
        showBalloon(name + tr(" will continue running and resume in 1 minute"));
    else
        showBalloon(name + tr(" will continue running and resume in %1 minutes").arg(minutes));
}

void TrayIconManager::setExitVisible(bool visible)
{
    mExitAction->setVisible(visible);
}
