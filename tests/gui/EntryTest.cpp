#include "GuiRun.h"

#include "platform/registry/AppSettings.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <signal.h>

#include <filesystem>
#include <memory>

using kyv::platform::Process;
using kyv::platform::WinPath;

namespace {

QString hostPath(const char* windowsPath)
{
    return QString::fromStdString(WinPath::toHost(windowsPath).string());
}

void stop(const Process& process)
{
    ::kill(static_cast<pid_t>(process.id()), SIGCONT);
    process.terminate(0);
    process.wait(30000);
}

} // namespace

class EntryTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SimRootGuard> m_root;

private slots:
    void init() { m_root = std::make_unique<SimRootGuard>(); }
    void cleanup() { m_root.reset(); }

    void unusableCommandLinesShowTheUsage_data()
    {
        QTest::addColumn<QString>("arguments");
        for (const char* line : {"/loglevel 0", "/loglevel 6", "/loglevel x", "/help", "/nosuchoption"})
            QTest::newRow(line) << QString(line);
    }

    void unusableCommandLinesShowTheUsage()
    {
        QFETCH(QString, arguments);
        GuiRun gui;
        QString output;
        QCOMPARE(gui.run(arguments, &output), 0xFFFFFFFFu);
        QVERIFY2(output.contains("Usage:") && output.contains("Show this help text"), qPrintable(output));
    }

    void quitAloneEndsAtOnce()
    {
        GuiRun gui;
        QCOMPARE(gui.run("/dnsserver /quit /npe /div0"), 0u);
        QCOMPARE(GuiRun::setting("dnsserver"), QString("1"));
        // Nothing was started: no crash database, no window.
        QVERIFY(!QDir(hostPath("C:\\Program Files\\KYV Connect\\crashes")).exists());
        QVERIFY(!GuiRun::guiLog().contains("starting app"));
    }

    void aSecondStartForwardsItsOptions()
    {
        GuiRun gui;
        const Process first = gui.start("");
        QVERIFY(GuiRun::waitForLog("starting app"));
        // Offscreen there is no OpenGL.
        QVERIFY(GuiRun::guiLog().contains("OpenGL is not available, disabling all web gui elements"));
        QVERIFY(QDir(hostPath("C:\\Program Files\\KYV Connect\\crashes\\reports")).exists());

        QCOMPARE(gui.run("/loglevel 5"), 1u);
        QVERIFY2(GuiRun::waitForLog("application received: show"), qPrintable(GuiRun::guiLog()));
        const QString log = GuiRun::guiLog();
        const int level = log.indexOf("application received: loglevel5");
        QVERIFY2(level >= 0 && level < log.indexOf("application received: show"), qPrintable(log));
        // Handled once: the window is the one receiver of the forwarded options.
        QCOMPARE(log.count("application received: loglevel5"), 1);
        QCOMPARE(log.count("logging message received with value 5"), 1);
        QCOMPARE(log.count("application received: show"), 1);

        QCOMPARE(gui.run("/dnsserver"), 1u);
        QCOMPARE(GuiRun::setting("dnsserver"), QString("1"));

        // A replacing start forwards nothing, not even the quit.
        QCOMPARE(gui.run("/quit /replace"), 0u);
        QVERIFY(!GuiRun::guiLog().contains("application received: quit"));

        // A running copy that never answers: nothing was acknowledged.
        ::kill(static_cast<pid_t>(first.id()), SIGSTOP);
        QCOMPARE(gui.run("/loglevel 5"), 0u);
        stop(first);
    }

    // A start that only hands its command line on neither rotates nor
    // writes the running instance's log.
    void aSecondStartLeavesTheRunningLogAlone()
    {
        GuiRun gui;
        const Process first = gui.start("");
        QVERIFY(GuiRun::waitForLog("starting app"));
        const QDir folder(hostPath("C:\\ProgramData\\KYV Connect\\log"));
        // Its own start may have rotated already (the switch to plain text).
        const QStringList files = folder.entryList({"*-debug.log*"}, QDir::Files);
        const QStringList current = folder.entryList({"*-debug.log"}, QDir::Files);
        QCOMPARE(current.size(), 1);
        QFile live(folder.filePath(current.first()));
        const auto text = [&live] {
            live.close();
            return live.open(QIODevice::ReadOnly) ? QString::fromUtf8(live.readAll()) : QString();
        };
        for (const char* arguments : {"", "/loglevel 5", "/reconnect", "", "/loglevel 0"})
            QCOMPARE(gui.run(arguments), QString(arguments) == "/loglevel 0" ? 0xFFFFFFFFu : 1u);
        QVERIFY2(QTest::qWaitFor([&] { return text().count("application received: show") == 4; }, 30000), qPrintable(text()));
        QCOMPARE(folder.entryList({"*-debug.log*"}, QDir::Files), files);
        const QString log = text();
        QVERIFY(log.contains("starting app"));
        QCOMPARE(log.count("OpenGL is not available, disabling all web gui elements"), 1);
        QVERIFY(!log.contains("loglevel option needs to be between 1 and 5"));
        stop(first);
    }

    void theSafeModeSkipsTheOpenGLProbe()
    {
        kyv::platform::AppSettings(kyv::platform::AppSettings::Scope::Machine).setValue("caughtException", "0");
        GuiRun gui;
        const Process first = gui.start("");
        QVERIFY(GuiRun::waitForLog("starting app"));
        QVERIFY(!GuiRun::guiLog().contains("OpenGL is not available"));
        stop(first);
    }

    void aGeneralExceptionSetsTheSafeModeAndEnds()
    {
        GuiRun gui("kyvconnect_testthrow");
        const Process run = gui.start("", "KYV_TEST_THROW=logic_error");
        QCOMPARE(run.wait(60000), Process::kWaitObject0);
        uint32_t code = 0;
        QVERIFY(run.exitCode(code));
        QCOMPARE(code, 1u);
        QCOMPARE(GuiRun::setting("caughtException"), QString("1"));
        QVERIFY(GuiRun::waitForLog("std::exception caught: thrown by the test"));
    }

    void aListedExceptionGoesToTheCrashHandler()
    {
        GuiRun gui("kyvconnect_testthrow");
        const Process run = gui.start("", "KYV_TEST_THROW=out_of_range");
        QCOMPARE(run.wait(60000), Process::kWaitObject0);
        // The log line races the crash: the writer thread may not run before
        // the process ends, so only the crash report is certain.
        QVERIFY(!GuiRun::hasSetting("caughtException"));
        const QDir reports(hostPath("C:\\Program Files\\KYV Connect\\crashes\\reports"));
        QVERIFY(QTest::qWaitFor([&] { return !reports.entryList({"*.dmp"}, QDir::Files).isEmpty(); }, 30000));
    }
};

int runEntryTest(int argc, char** argv)
{
    EntryTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "EntryTest.moc"
