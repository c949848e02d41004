/*
 * Runs the installed desktop program against a running core and follows its start from outside.
 * Each test prepares settings and scripted command answers first, starts the program, then waits
 * for lines in the logs of both sides and for changes in the user's settings. Two starts are
 * covered, without a device identifier and with one, and they are told apart by which commands
 * reach the core.
 */
#include "GuiRun.h"
#include "InstalledCore.h"

#include "platform/host/WinPath.h"
#include "platform/registry/AppSettings.h"
#include "support/SimRootGuard.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <signal.h>

#include <memory>

using kyv::platform::AppSettings;
using kyv::platform::Process;
using kyv::platform::WinPath;

namespace {

// A log that cannot be opened reads as empty, so callers can poll before the core has created it.
QString coreLog()
{
    QFile file(QString::fromStdString(WinPath::toHost("C:\\ProgramData\\KYV Connect\\log\\core.log").string()));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool waitForCoreLog(const QString& text)
{
    return QTest::qWaitFor([&] { return coreLog().contains(text); }, 60000);
}

// True only for a run that ended by itself within 60 seconds with code 0; a program that fails to
// start gives false too.
bool kyvsim(const QStringList& arguments)
{
    QProcess run;
    run.start(QString::fromStdString(SimRootGuard::binary("kyvsim").string()), arguments);
    return run.waitForFinished(60000) && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
}

void stop(const Process& process)
{
    process.terminate(0);
    process.wait(30000);
}

// The marker keeps a missing value distinct from one stored as an empty string.
QString userValue(const char* name)
{
    return QString::fromStdString(AppSettings(AppSettings::Scope::User).value(name).value_or("<none>"));
}

} // namespace

// The desktop program's first minutes as a user meets them, against the
// installed core: hidden in the tray, on the PIN page without a device
// identifier, asking the core for its state with one.
class StartupTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SimRootGuard> m_root;

private slots:
    // Runs before every test function and every data row, so settings and logs of one case do not
    // reach the next.
    void init() { m_root = std::make_unique<SimRootGuard>(); }
    void cleanup() { m_root.reset(); }

    void withoutADeviceIdentifierItWaitsOnThePinPage()
    {
        InstalledCore core;
        QVERIFY(core.started());
        // Text in the log shows that the core is at work before its identifier is taken away.
        QVERIFY(QTest::qWaitFor([] { return !coreLog().isEmpty(); }, 60000));
        const AppSettings product(AppSettings::Scope::Machine);
        QVERIFY(product.remove("UDID"));
        // Planted so that its absence later shows that the program itself removed it.
        QVERIFY(AppSettings(AppSettings::Scope::User).setValue("pos", "@Point(10 20)"));
        GuiRun gui;
        const Process program = gui.start("");
        QVERIFY2(GuiRun::waitForLog("Showing registration screen because there's no UDID"), qPrintable(GuiRun::guiLog()));
        QVERIFY(GuiRun::waitForLog("MainWindow::setGUIState called: Registering"));
        QCOMPARE(userValue("pos"), QString("<none>"));
        // Connected to the core, it tells only that web elements are off.
        QVERIFY2(waitForCoreLog(R"({"cmd":17,)"), qPrintable(coreLog()));
        QVERIFY(GuiRun::waitForLog("starting app"));
        // Absence proves something only once the program has got far enough, so these checks
        // follow the waits above.
        QVERIFY(!coreLog().contains(R"({"cmd":0,)"));
        QVERIFY(!GuiRun::guiLog().contains("Window shows GUI state"));
        stop(program);
    }

    // The second row has the first command answer with an error text, and the name must then come
    // from the plain whoami answer. Both expected names lack the line ending of the scripted
    // output.
    void withADeviceIdentifierItAsksTheCore_data()
    {
        QTest::addColumn<QString>("upn");
        QTest::addColumn<QString>("name");
        QTest::newRow("principal name") << "ada@example.net\r\n"
                                        << "ada@example.net";
        QTest::newRow("no principal name") << "ERROR: Unable to get User Principal Name (UPN).\r\n"
                                           << "orbit\\ada";
    }

    void withADeviceIdentifierItAsksTheCore()
    {
        QFETCH(QString, upn);
        QFETCH(QString, name);
        InstalledCore core;
        QVERIFY(core.started());
        // The answers and the showUI value must be in place before the start, as the program reads
        // them while coming up.
        QVERIFY(kyvsim({"cmd", "script", "whoami /upn", "--stdout", upn}));
        QVERIFY(kyvsim({"cmd", "script", "whoami", "--stdout", "orbit\\ada\r\n"}));
        QVERIFY(AppSettings(AppSettings::Scope::User).setValue("showUI", "true"));
        GuiRun gui;
        const Process program = gui.start("");
        QVERIFY2(GuiRun::waitForLog("Setting local username to: " + name), qPrintable(GuiRun::guiLog()));
        QVERIFY(GuiRun::waitForLog("Showing ui since showUI is set"));
        QVERIFY(GuiRun::waitForLog("Window shows GUI state 11"));
        // Removed right after the window came up: the next start stays in the tray.
        QVERIFY(QTest::qWaitFor([] { return userValue("showUI") == "<none>"; }, 30000));
        // Command 0 is the one that must not appear in the test without an identifier.
        QVERIFY2(waitForCoreLog(R"({"cmd":0,)"), qPrintable(coreLog()));
        QVERIFY(!GuiRun::guiLog().contains("Showing registration screen"));
        stop(program);
    }
};

int runStartupTest(int argc, char** argv)
{
    StartupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "StartupTest.moc"
