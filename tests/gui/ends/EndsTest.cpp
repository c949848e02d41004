#include "InstalledCore.h"
#include "WindowHarness.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "common/vpnservicemanager/VPNServiceTimings.h"
#include "gui/ConfirmWidget.h"
#include "gui/MainWindow.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "gui/WhiteLabel.h"
#include "platform/host/WinPath.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/registry/AppSettings.h"
#include "support/SimRootGuard.h"

#include <QLabel>
#include <QProcess>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <map>

using kyv::platform::AppSettings;
using kyv::platform::Process;
using kyv::platform::ProcessLauncher;

#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) {                                                 \
            qCritical("check failed at line %d: %s", __LINE__, #condition); \
            return 1;                                                       \
        }                                                                   \
    } while (0)

// The window's private slots and members, reached as the core and the
// panels reach them.
class EndsAccess {
public:
    static void relaunch(MainWindow* window) { window->relaunchWithReplace(); }
    static void updateLink(MainWindow* window) { window->onPerformUpdate(); }
    static void userShutDown(MainWindow* window) { window->userShutDown(); }
    static void shutDown(MainWindow* window) { window->shutDown(); }
    static int page(MainWindow* window) { return window->form()->stackedWidget->currentIndex(); }
};

namespace {

// Named while the log is open: an end shuts it.
std::string logFile;

QString guiLog()
{
    QFile file(QString::fromStdString(kyv::platform::WinPath::toHost(logFile).string()));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Runs the event loop until an end leaves it; 2 when none did in time.
int loopUntilTheEnd(const std::function<void()>& start)
{
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    guard.start(120000);
    QTimer::singleShot(0, start);
    return QCoreApplication::exec();
}

bool commandSent(const ScriptedCore& peer, int cmd, int minutes)
{
    for (const QJsonObject& command : peer.commands())
        if (command.value("cmd").toInt(-1) == cmd && (minutes == 0 || command.value("minutes").toInt(0) == minutes))
            return true;
    return false;
}

QList<ProcessLauncher::Entry> relaunched()
{
    QList<ProcessLauncher::Entry> found;
    for (const auto& entry : ProcessLauncher::list())
        if (entry.image == "C:\\Program Files\\KYV Connect\\Current\\kyvconnect.exe")
            found << entry;
    return found;
}

// The core asks the program to end while it shows the PIN page: the window
// hides, the loop ends, the page stays, the process-wide flag stays clear.
int quitFromTheCore()
{
    MainWindow* window = MainWindow::instance();
    CHECK(EndsAccess::page(window) == 1);
    QMetaObject::invokeMethod(window, "showWindow", Qt::DirectConnection);
    auto peer = WindowHarness::connectPeer();
    CHECK(peer);
    CHECK(loopUntilTheEnd([&] { peer->send(ScriptedCore::record({{"code", 7}})); }) == 0);
    CHECK(!window->isVisible());
    CHECK(MainWindow::isExiting());
    CHECK(!::isExiting());
    CHECK(window->guiStateNow() == MainWindow::guiStateExiting);
    CHECK(EndsAccess::page(window) == 1);
    const QString log = guiLog();
    CHECK(log.contains("Shutting down gui because of disableUI notification"));
    CHECK(log.contains("Exiting gui"));
    // No disconnect: the core is the one ending the program.
    CHECK(!commandSent(*peer, 2, 0));
    return 0;
}

// "Exit Anyway" on the confirmation panel: the orderly shutdown, once.
int exitAnyway()
{
    MainWindow* window = MainWindow::instance();
    auto peer = WindowHarness::connectPeer();
    CHECK(peer);
    CHECK(WindowHarness::deliver(*peer, {{{"code", 0}, {"state", 0}}}));
    ConfirmWidget* panel = window->confirmPanel();
    panel->confirmExit();
    panel->show();
    QLabel* link = nullptr;
    for (QLabel* label : panel->findChildren<QLabel*>())
        if (label->text().contains("Exit Anyway"))
            link = label;
    CHECK(link);
    CHECK(loopUntilTheEnd([&] { emit link->linkActivated("exit"); }) == 0);
    CHECK(::isExiting());
    CHECK(!panel->isVisible());
    CHECK(window->guiStateNow() == MainWindow::guiStateExiting);
    const QString log = guiLog();
    // Closing the PIN page asks for the exit again, which only logs.
    CHECK(log.count("User requested shutdown. Exiting") == 2);
    CHECK(log.count("MainWindow::shutDown called") == 1);
    CHECK(QTest::qWaitFor([&] { return commandSent(*peer, 2, -1) && commandSent(*peer, 16, 0); }, 20000));
    const auto commands = peer->commands().size();
    // The log is shut: this line goes to standard output, which the parent reads.
    EndsAccess::userShutDown(window);
    QTest::qWait(200);
    CHECK(peer->commands().size() == commands);
    return 0;
}

// Against the core's test build: the stop until restart and the LAN
// ZeroTrust pause go out, the core reports the tunnel down, the program ends.
int orderlyShutdown()
{
    InstalledCore core("kyvcore_testconn");
    CHECK(core.started());
    MainWindow* window = MainWindow::instance();
    VPNServiceManager* client = VPNServiceManager::instance();
    CHECK(QTest::qWaitFor([&] { return client->isConnectedToCore(); }, 30000));
    client->sendStatusRequest();
    CHECK(QTest::qWaitFor([&] { return client->vpnStateNow() == VPNServiceManager::Connected; }, 60000));
    CHECK(loopUntilTheEnd([&] { EndsAccess::shutDown(window); }) == 0);
    CHECK(::isExiting());
    CHECK(WindowHarness::waitForCoreLog(R"("cmd":2)"));
    CHECK(WindowHarness::coreLog().contains(R"("minutes":-1)"));
    CHECK(WindowHarness::waitForCoreLog(R"("cmd":16)"));
    CHECK(guiLog().contains("Exiting gui"));
    return 0;
}

// A core that stays Connected: after the wait the service is stopped and
// started again, and the shutdown goes on waiting until the tunnel is down.
int coreThatStaysConnected()
{
    VPNServiceTimings::current().coreRestartAfter = std::chrono::milliseconds(300);
    MainWindow* window = MainWindow::instance();
    auto peer = WindowHarness::connectPeer();
    CHECK(peer);
    CHECK(WindowHarness::deliver(*peer, {{{"code", 0}, {"state", 2}}}));
    QTimer watch;
    bool restarted = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QString journal = WindowHarness::commandJournal();
        if (restarted || !journal.contains("sc stop \"KYV Connect\"") || !journal.contains("sc start \"KYV Connect\""))
            return;
        restarted = true;
        peer->send(ScriptedCore::record({{"code", 0}, {"state", 0}}));
    });
    watch.start(100);
    CHECK(loopUntilTheEnd([&] { EndsAccess::shutDown(window); }) == 0);
    CHECK(restarted);
    CHECK(::isExiting());
    return 0;
}

// The relaunch starts the program in "Current" with /replace and ends this
// one quickly; the new one still runs after the old one's loop ended.
int relaunch()
{
    CHECK(WindowHarness::kyvsim({"install", qEnvironmentVariable("KYV_BIN_DIR")}));
    MainWindow* window = MainWindow::instance();
    auto peer = WindowHarness::connectPeer();
    CHECK(peer);
    CHECK(loopUntilTheEnd([&] { EndsAccess::relaunch(window); }) == 0);
    CHECK(::isExiting());
    CHECK(!commandSent(*peer, 2, 0));
    const auto found = relaunched();
    int status = found.size() == 1 && QString::fromStdString(found.first().commandLine).endsWith(" /replace") ? 0 : 1;
    if (status != 0)
        qCritical("relaunched programs: %d", static_cast<int>(found.size()));
    for (const auto& entry : found) {
        const Process process = Process::open(entry.pid);
        process.terminate(0);
        process.wait(30000);
    }
    return status;
}

// The menu's update link asks the core to quit and relaunches once, however
// often it is clicked; the next start shows the window.
int updateLink()
{
    CHECK(WindowHarness::kyvsim({"install", qEnvironmentVariable("KYV_BIN_DIR")}));
    MainWindow* window = MainWindow::instance();
    auto peer = WindowHarness::connectPeer();
    CHECK(peer);
    CHECK(loopUntilTheEnd([&] {
              EndsAccess::updateLink(window);
              EndsAccess::updateLink(window);
          }) == 0);
    CHECK(::isExiting());
    CHECK(AppSettings(AppSettings::Scope::User).value("showUI").value_or("") == "1");
    CHECK(QTest::qWaitFor([&] { return commandSent(*peer, 12, 0); }, 20000));
    const auto found = relaunched();
    const int status = found.size() == 1 ? 0 : 1;
    if (status != 0)
        qCritical("relaunched programs: %d", static_cast<int>(found.size()));
    for (const auto& entry : found) {
        const Process process = Process::open(entry.pid);
        process.terminate(0);
        process.wait(30000);
    }
    return status;
}

int relaunchWithoutTheProgram()
{
    MainWindow* window = MainWindow::instance();
    EndsAccess::relaunch(window);
    CHECK(QTest::qWaitFor([] { return guiLog().contains("Unable to launch new gui, leaving application open."); }, 20000));
    CHECK(!MainWindow::isExiting());
    CHECK(!::isExiting());
    CHECK(relaunched().isEmpty());
    return 0;
}

const std::map<QByteArray, std::function<int()>> kEnds = {
    {"quit", quitFromTheCore},
    {"exit-anyway", exitAnyway},
    {"orderly", orderlyShutdown},
    {"stays-connected", coreThatStaysConnected},
    {"relaunch", relaunch},
    {"relaunch-missing", relaunchWithoutTheProgram},
    {"update-link", updateLink},
};

} // namespace

int runEnd(const QByteArray& name)
{
    const auto end = kEnds.find(name);
    if (end == kEnds.end())
        return 3;
    int status = 0;
    {
        SimRootGuard root;
        AppSettings(AppSettings::Scope::Machine).setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
        Log::instance();
        logFile = KYVLogger::getLogFilePath();
        VPNServiceTimings& timings = VPNServiceTimings::current();
        timings.reconnect = std::chrono::milliseconds(100);
        timings.receiveWatchdog = std::chrono::hours(1);
        timings.statusRequest = std::chrono::hours(1);
        timings.disconnectResend = std::chrono::milliseconds(100);
        MainWindow::setTimerIntervals(3600000, 1800000);
        webGuiEnabled = false;
        status = end->second();
        MainWindow::destroyInstance();
        VPNServiceManager::cleanUp(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        timings = VPNServiceTimings();
        Log::shutdown();
    }
    return status;
}

// Each end in its own child process.
class EndsTest : public QObject {
    Q_OBJECT

    static QString runChild(const char* name, int* code)
    {
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"--end", name});
        if (!child.waitForFinished(240000)) {
            child.kill();
            child.waitForFinished();
        }
        *code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        const QString output = QString::fromUtf8(child.readAll());
        if (*code != 0)
            qInfo("%s", qPrintable(output));
        return output;
    }

private slots:
    void eachEndEndsTheLoop_data()
    {
        QTest::addColumn<QString>("name");
        for (const auto& [name, end] : kEnds)
            QTest::newRow(name.constData()) << QString::fromLatin1(name);
    }

    void eachEndEndsTheLoop()
    {
        QFETCH(QString, name);
        int code = -1;
        const QString output = runChild(name.toLatin1().constData(), &code);
        QCOMPARE(code, 0);
        // After the end the log is shut; a second exit only says so.
        if (name == "exit-anyway")
            QVERIFY(output.contains("User requested shutdown. Exiting"));
    }
};

int runEndsTest(int argc, char** argv)
{
    EndsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "EndsTest.moc"
