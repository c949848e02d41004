/*
 * Shows a fixed-size window with one card telling whether the core is connected and which VPN
 * state it last reported. Signals from VPNServiceManager drive both labels, and each new
 * connection or core reset triggers a status request. Updates end in shown(), which paints and
 * logs them. Text messages from another instance can show the window, quit the program or change
 * the log level.
 */
#include "gui/interim/MainWindow.h"

#include "common/NameTables.h"
#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "corelib/KYVProductNames.h"
#include "gui/GuiTexts.h"
#include "gui/StyleHelpers.h"
#include "gui/WebGuiSwitch.h"

#include <QApplication>
#include <QFrame>
#include <QVBoxLayout>

#include <mutex>

namespace {

MainWindow* theWindow = nullptr;
std::once_flag created;

} // namespace

// Both arguments are ignored. The once-flag permits a single creation, so after destroyInstance()
// this returns null.
MainWindow* MainWindow::instance(const QString&, const QString&)
{
    std::call_once(created, [] { theWindow = new MainWindow; });
    return theWindow;
}

bool MainWindow::instanceExists()
{
    return theWindow != nullptr;
}

bool MainWindow::isExiting()
{
    return theWindow && theWindow->mExiting;
}

void MainWindow::destroyInstance()
{
    // The pointer stays set while the destructor runs, so instanceExists() is still true during
    // it.
    delete theWindow;
    theWindow = nullptr;
}

MainWindow::MainWindow()
{
    setFixedSize(644, 390);
    setWindowTitle(kDefaultApplicationName);
    auto* page = new QWidget(this);
    page->setStyleSheet("background: #FAFAFA;");
    setCentralWidget(page);

    auto* card = new QFrame(page);
    card->setObjectName("saseFrame");
    // Leaves equal side margins: 24 + 596 + 24 makes the window's 644.
    card->setGeometry(24, 24, 596, 180);
    applyCardStyle(card);
    mHeaderStrip = new QWidget(card);
    mHeaderStrip->setObjectName("saseGradientWidget");
    mHeaderStrip->setGeometry(0, 0, 596, 16);
    applyInactiveHeaderStyle(mHeaderStrip);

    auto* title = new QLabel(kDefaultApplicationName, card);
    title->setObjectName("saseLabel");
    applyCardTitleStyle(title);
    mConnectionLabel = new QLabel(card);
    mConnectionLabel->setObjectName("saseSubLabel");
    applyCardSubtitleStyle(mConnectionLabel);
    mStateLabel = new QLabel(card);
    mStateLabel->setObjectName("saseStateLabel");
    applyCardSubtitleStyle(mStateLabel);
    auto* layout = new QVBoxLayout(card);
    // The strip is placed by hand outside this layout; a top margin of 36 keeps the title 20
    // pixels below its 16.
    layout->setContentsMargins(24, 36, 24, 24);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(mConnectionLabel, 0, Qt::AlignHCenter);
    layout->addWidget(mStateLabel, 0, Qt::AlignHCenter);
    showCoreConnection(false);
    mStateLabel->setText(kStartingUpText);

    VPNServiceManager* core = VPNServiceManager::instance();
    // With the web interface off, the core hears of the missing OpenGL before it is asked for its
    // status.
    connect(core, &VPNServiceManager::connectedToCore, this, [this, core] {
        if (!webGuiEnabled)
            core->sendOpenGLMissing();
        showCoreConnection(true);
        core->sendStatusRequest();
    });
    connect(core, &VPNServiceManager::coreReset, this, [core] { core->sendStatusRequest(); });
    connect(core, &VPNServiceManager::stateChanged, this, [this](VPNServiceManager::vpnState state) {
        showVpnState(state);
    });
    // An error need not mean a lost connection, so the label follows isConnected() instead.
    connect(core, &VPNServiceManager::error, this, [this, core] { showCoreConnection(core->isConnected()); });
    show();
}

MainWindow::~MainWindow()
{
    hide();
    VPNServiceManager::cleanUp(false);
}

void MainWindow::showCoreConnection(bool connected)
{
    mConnectionLabel->setText(connected ? "Connected to the KYV Connect service"
                                        : "Not connected to the KYV Connect service");
    shown(QStringLiteral("core connection %1").arg(connected ? "on" : "off"));
}

void MainWindow::showVpnState(int state)
{
    mStateLabel->setText(QString::fromStdString(vpnStateToString(state)));
    // Every state other than Connected gets the inactive strip.
    if (state == VPNServiceManager::Connected)
        applyActiveHeaderStyle(mHeaderStrip);
    else
        applyInactiveHeaderStyle(mHeaderStrip);
    shown(QStringLiteral("VPN state %1").arg(QString::fromStdString(vpnStateToString(state))));
}

// Call it after the labels are changed. repaint() paints at once, where update() would wait for
// the event loop.
void MainWindow::shown(const QString& what)
{
    // Painted before the line is written, so that whoever waits on the log
    // (the screenshot harness) sees the window as it says.
    if (isVisible())
        repaint();
    Log::write(QStringLiteral("Window shows %1").arg(what), 4);
}

void MainWindow::messageReceived(const QString& message)
{
    Log::write(QStringLiteral("Message from other instance of application received: %1").arg(message), 4);
    if (message == "show") {
        show();
    } else if (message == "quit") {
        // Set before the cleanup, so that code running during it already finds isExiting() true.
        mExiting = true;
        VPNServiceManager::cleanUp(true);
        Log::shutdown();
        QApplication::quit();
    } else if (message.startsWith("loglevel")) {
        // Reads the one character after the eight of "loglevel": "loglevel4" gives 4, "loglevel12"
        // gives 1, and a missing or non-digit character gives 0.
        const int level = message.mid(8, 1).toInt();
        Log::write(QStringLiteral("logging message received with value %1").arg(level), 2);
        Log::setLogLevel(level, true);
        if (VPNServiceManager::exists())
            VPNServiceManager::instance()->sendLogLevel(level);
    }
}
