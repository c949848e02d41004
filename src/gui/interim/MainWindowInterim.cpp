// The main window's methods whose full forms come with later work: the
// connection and status slots, the pause, the shortcuts and identity
// services, the shutdown. Each is replaced by its own when it lands. Those
// the window cannot run without keep the interim window's behaviour; the
// rest only say that they are not built.
#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/MainWindow.h"
#include "gui/WebGuiSwitch.h"

#include <QApplication>

namespace {

void notBuilt(const char* method)
{
    Log::write(QStringLiteral("MainWindow::%1 is not built yet").arg(method), 3);
}

} // namespace

void MainWindow::constructedTimer()
{
    notBuilt("constructedTimer");
}

void MainWindow::checkEnabledToolButton()
{
    notBuilt("checkEnabledToolButton");
}

void MainWindow::exitTriggered()
{
    notBuilt("exitTriggered");
}

void MainWindow::whitelabelChanged()
{
    notBuilt("whitelabelChanged");
}

void MainWindow::showMFA()
{
    notBuilt("showMFA");
}

void MainWindow::pauseVPN(int)
{
    notBuilt("pauseVPN");
}

void MainWindow::updateMfaState()
{
    notBuilt("updateMfaState");
}

void MainWindow::loadShortcuts(bool)
{
    notBuilt("loadShortcuts");
}

void MainWindow::onFTUClosed()
{
    notBuilt("onFTUClosed");
}

// Without the orderly shutdown the program still ends on request.
void MainWindow::shutDown()
{
    notBuilt("shutDown");
    mExiting = true;
    VPNServiceManager::cleanUp(true);
    Log::shutdown();
    QApplication::quit();
}

void MainWindow::connectToVPN()
{
    if (mExiting || mVpnState == VPNServiceManager::Connected)
        return;
    Log::write("Asking core for vpn state", 4);
    VPNServiceManager* core = VPNServiceManager::instance();
    if (mGuiState != guiStateSettingUp) {
        if (!core->isConnected())
            setGUIState(guiStateSettingUp);
        else if (mGuiState != guiStateApplyingRoutes)
            setGUIState(guiStateConnecting);
    }
    core->sendStatusRequest();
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
