#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "common/vpnservicemanager/VPNServiceTimings.h"
#include "gui/MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "gui/WhiteLabel.h"
#include "platform/registry/AppSettings.h"
#include "support/SimRootGuard.h"

#include <QApplication>

int runFormTest(int argc, char** argv);
int runNotificationTest(int argc, char** argv);
int runWhiteLabelTest(int argc, char** argv);
int runTrayTest(int argc, char** argv);
int runMenuTest(int argc, char** argv);
int runStateMachineTest(int argc, char** argv);
int runServicesTest(int argc, char** argv);
int runNoticesTest(int argc, char** argv);
int runHomeTest(int argc, char** argv);
int runPauseTest(int argc, char** argv);
int runMainWindowTest(int argc, char** argv);

// The suites of the main window and its process-wide companions, in the
// order they are made: the white label first (its check interval is set
// before it exists), then the tray, the menu panel and the window.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int failed = 0;
    {
        SimRootGuard root;
        // The program's own log, in plain text, which the suites read back.
        kyv::platform::AppSettings(kyv::platform::AppSettings::Scope::Machine).setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
        Log::instance();
        Log::setLogLevel(5, false);
        VPNServiceTimings& timings = VPNServiceTimings::current();
        timings.reconnect = std::chrono::milliseconds(100);
        // The peers stay silent between records: no watchdog, no polling.
        timings.receiveWatchdog = std::chrono::hours(1);
        timings.statusRequest = std::chrono::hours(1);
        WhiteLabel::setCheckIntervalMs(50);
        // Periodic work only when a test asks for it.
        MainWindow::setTimerIntervals(3600000, 1800000);
        failed += runFormTest(argc, argv);
        failed += runNotificationTest(argc, argv);
        failed += runWhiteLabelTest(argc, argv);
        failed += runTrayTest(argc, argv);
        // The window as the entry makes it offscreen, where OpenGL is
        // missing: without web elements (the tray's prompt needs them on).
        webGuiEnabled = false;
        failed += runMenuTest(argc, argv);
        failed += runStateMachineTest(argc, argv);
        failed += runServicesTest(argc, argv);
        failed += runNoticesTest(argc, argv);
        failed += runHomeTest(argc, argv);
        failed += runPauseTest(argc, argv);
        // Last: it ends with the user's exit.
        failed += runMainWindowTest(argc, argv);
        MainWindow::destroyInstance();
        VPNServiceManager::cleanUp(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        timings = VPNServiceTimings();
        Log::shutdown();
    }
    return failed;
}
