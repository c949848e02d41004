// The ways the desktop program ends (the core's quit, the user's exit, the
// orderly shutdown, the quick one of the relaunch), the relaunch itself, the
// end of the web views' render processes, and the registration page's two
// answers.
#include "common/ExitingFlag.h"
#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/ConfirmWidget.h"
#include "gui/GuiTexts.h"
#include "gui/LogLines.h"
#include "gui/MainWindow.h"
#include "gui/Ui_MainWindow.h"
#include "platform/processes/ProcessLauncher.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtDebug>

#include <algorithm>

#include <unistd.h>

using kyv::platform::Process;
using kyv::platform::ProcessLauncher;

using guilog::debug;
using guilog::info;

namespace {

constexpr const char* kRelaunchCommand = "\"C:\\Program Files\\KYV Connect\\Current\\kyvconnect.exe\" /replace";
constexpr const char* kRenderImageName = "qtwebengineprocess.exe";
// The web engine starts its render processes from a zygote, so they are
// this program's grandchildren; a few steps more leave room for helpers.
constexpr int kRenderAncestry = 4;
const QString kResultsStyle = QStringLiteral("font-family: Inter;font-style: normal;font-weight: normal;font-size: 14px;line-height: 17px;text-align: right;color: #263238;");

// Whether the id names a render process of this program's web engine: its
// image is the engine's helper and this program is among its ancestors.
bool isOwnRenderProcess(qint64 pid)
{
    if (pid <= 0 || pid > UINT32_MAX)
        return false;
    const auto id = static_cast<uint32_t>(pid);
    const QString image = QString::fromStdString(ProcessLauncher::image(id));
    const QString file = image.mid(std::max(image.lastIndexOf('\\'), image.lastIndexOf('/')) + 1);
    if (file.toLower() != QLatin1String(kRenderImageName))
        return false;
    const auto self = static_cast<uint32_t>(::getpid());
    uint32_t ancestor = id;
    for (int step = 0; step < kRenderAncestry && ancestor > 1; ++step) {
        ancestor = ProcessLauncher::parentId(ancestor);
        if (ancestor == self)
            return true;
    }
    return false;
}

} // namespace

// The process-wide exiting flag stays clear: the core asked, nothing else
// of this program is ending.
void MainWindow::quit()
{
    info("Shutting down gui because of disableUI notification");
    mExiting = true;
    mGuiState = guiStateExiting;
    VPNServiceManager::cleanUp(false);
    hide();
    info("Exiting gui");
    Log::shutdown();
    QCoreApplication::quit();
}

// The clean-up waits for the core to take the tunnel down; events still
// arrive meanwhile, and the exiting state makes the window ignore them.
void MainWindow::shutDown()
{
    info("MainWindow::shutDown called");
    mConfirm->hide();
    mExiting = true;
    mConnectWanted = false;
    setGUIState(guiStateExiting);
    debug("Shutting down gui");
    VPNServiceManager::cleanUp(true);
    info("Exiting gui");
    close();
    setExiting();
    Log::shutdown();
    QCoreApplication::quit();
}

// The tunnel is left as it is: another copy of the program takes over.
void MainWindow::shutDownQuick()
{
    info("MainWindow::shutDownQuick called");
    VPNServiceManager::cleanUp(false);
    mConfirm->hide();
    mExiting = true;
    mConnectWanted = false;
    setGUIState(guiStateExiting);
    debug("Shutting down gui");
    close();
    info("Exiting gui");
    setExiting();
    Log::shutdown();
    QCoreApplication::quit();
}

void MainWindow::userShutDown()
{
    info("User requested shutdown. Exiting");
    if (mExiting)
        return;
    mConnectWanted = false;
    mExiting = true;
    shutDown();
}

void MainWindow::relaunchWithReplace()
{
    info("Launching gui with /replace");
    ProcessLauncher::Options options;
    options.detached = true;
    ProcessLauncher::Started started;
    if (ProcessLauncher::start(kRelaunchCommand, options, started) != 0) {
        info("Unable to launch new gui, leaving application open.");
        return;
    }
    shutDownQuick();
}

// The render processes come back when their pages load again. A page
// without one answers 0, and an id may be stale: only a render process of
// this program is ended, never whatever else the id names now.
void MainWindow::terminateProcess(qint64 pid)
{
    if (!isOwnRenderProcess(pid))
        return;
    const Process process = Process::open(static_cast<uint32_t>(pid));
    if (!process.valid())
        return;
    debug(QStringLiteral("Terminating process with pid %1").arg(pid));
    process.terminate(0);
}

void MainWindow::registered(const QString&)
{
    ui->resultsLabel->setStyleSheet(kResultsStyle);
    ui->resultsLabel->setText("This device has been linked to your account.");
    setGUIStateFromVPNState(false);
    constructedTimer();
}

void MainWindow::registrationError(const QString& message, int errorCode)
{
    qDebug().noquote().nospace() << "registrationError called, errorCode is " << errorCode;
    ui->resultsLabel->setText(message);
    switch (errorCode) {
    case 1:
        ui->pinLineEdit->setStyleSheet(kPinEditErrorStyle);
        ui->saveButton->setEnabled(true);
        ui->saveButton->setText(kRegisterText);
        break;
    case 2:
        ui->saveButton->setEnabled(true);
        ui->saveButton->setText(kRegisterText);
        break;
    case 3:
        break;
    default:
        ui->pinLineEdit->setStyleSheet(kPinEditNormalStyle);
        ui->resultsLabel->setText(message);
        ui->saveButton->setEnabled(true);
        ui->saveButton->setText(kRegisterText);
        break;
    }
    shown();
}
