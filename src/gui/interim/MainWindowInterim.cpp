// The main window's methods whose full forms come with later work: the
// connection and status slots, the pause, the shortcuts pages and the
// browser's sign-in. Each is replaced by its own when it lands. Those
// the window cannot run without keep the interim window's behaviour; the
// rest only say that they are not built.
#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/MainWindow.h"
#include "gui/WebGuiSwitch.h"

namespace {

void notBuilt(const char* method)
{
    Log::write(QStringLiteral("MainWindow::%1 is not built yet").arg(method), 3);
}

} // namespace

void MainWindow::pauseVPN(int)
{
    notBuilt("pauseVPN");
}

void MainWindow::loadShortcuts(bool)
{
    notBuilt("loadShortcuts");
}

void MainWindow::onFTUClosed()
{
    notBuilt("onFTUClosed");
}

void MainWindow::menuToolButtonToggled(bool)
{
    notBuilt("menuToolButtonToggled");
}

void MainWindow::onCardBackClosed()
{
    notBuilt("onCardBackClosed");
}

void MainWindow::onPerformUpdate()
{
    notBuilt("onPerformUpdate");
}

void MainWindow::onVpnIPChanged(const QString&)
{
    notBuilt("onVpnIPChanged");
}

void MainWindow::onStartPaused(bool)
{
    notBuilt("onStartPaused");
}

void MainWindow::onShowMore()
{
    notBuilt("onShowMore");
}

void MainWindow::onCloseShortcuts()
{
    notBuilt("onCloseShortcuts");
}

void MainWindow::onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus, int)
{
    notBuilt("onRenderProcessTerminated");
}

void MainWindow::onUtilityToolButtonToggled(bool)
{
    notBuilt("onUtilityToolButtonToggled");
}

void MainWindow::onNotificationCountChanged(int)
{
    notBuilt("onNotificationCountChanged");
}

void MainWindow::onConnectedToCore()
{
    if (!webGuiEnabled)
        VPNServiceManager::instance()->sendOpenGLMissing();
    if (getUDID().isEmpty())
        return;
    connectToVPN();
    if (Log::levelSetByUser())
        VPNServiceManager::instance()->sendLogLevel(Log::logLevel());
}

void MainWindow::messageReceived(const QString& message)
{
    Log::write(QStringLiteral("Message from other instance of application received: %1").arg(message), 4);
    if (message == "show") {
        showWindow();
    } else if (message == "quit") {
        shutDown();
    } else if (message.startsWith("loglevel")) {
        const int level = message.mid(8, 1).toInt();
        Log::write(QStringLiteral("logging message received with value %1").arg(level), 2);
        Log::setLogLevel(level, true);
        VPNServiceManager::instance()->sendLogLevel(level);
    } else if (message == "reconnect") {
        notBuilt("messageReceived(reconnect)");
    }
}
