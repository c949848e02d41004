#include "GuiRun.h"

#include "common/ProductSettings.h"
#include "platform/registry/AppSettings.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"
#include "version/ProductVersion.h"

#include <QDir>
#include <QFile>
#include <QProcess>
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

    // Answered before anything needs a display or starts the logger: without
    // a display, and offscreen with the log encrypted, as on a fresh machine
    // (its writer thread must not outlive the exit).
    void theCommandLineIsAnsweredWithoutADisplay_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("output"); // its start; empty: nothing at all
        QTest::addColumn<QString>("errors"); // its first line; empty: nothing at all
        const QString usage = "Usage: kyvconnect.exe [options]\n";
        const QString version = QString(kyv::productVersion()) + "\n";
        const QString logLevel = "kyvconnect: loglevel option needs to be between 1 and 5\n";
        for (const char* platform : {"", "offscreen"}) {
            const auto row = [platform](const char* line, uint code, const QString& output, const QString& errors) {
                QTest::addRow("%s %s", *platform ? platform : "no display", line)
                    << QString(platform) << QString(line) << code << output << errors;
            };
            for (const char* help : {"/help", "--help", "-h", "/?", "/dnsserver /help"})
                row(help, 0, usage, {});
            for (const char* line : {"/version", "--version"})
                row(line, 0, version, {});
            row("/bogus", 2, {}, "kyvconnect: unknown option '/bogus'\n");
            row("/dnsserver --no-such-option", 2, {}, "kyvconnect: unknown option '--no-such-option'\n");
            row("/dnsserver stray", 2, {}, "kyvconnect: unexpected argument 'stray'\n");
            for (const char* line : {"/loglevel 0", "/loglevel 6", "/loglevel x", "/dnsserver /loglevel"})
                row(line, 2, {}, logLevel);
        }
    }

    void theCommandLineIsAnsweredWithoutADisplay()
    {
        QFETCH(QString, platform);
        QFETCH(QString, arguments);
        QFETCH(uint, code);
        QFETCH(QString, output);
        QFETCH(QString, errors);
        GuiRun gui;
        kyv::platform::AppSettings(kyv::platform::AppSettings::Scope::Machine).remove(ProductSettings::kDeveloperSwitch);
        // An empty platform name is the default one, which needs the display.
        const GuiRun::Ended ended =
            gui.runWith(arguments, {{"QT_QPA_PLATFORM", platform.toStdString()}, {"DISPLAY", ""}});
        QVERIFY2(ended.code == code, qPrintable(QString("exit %1\n%2%3").arg(ended.code).arg(ended.output, ended.errors)));
        if (output.isEmpty())
            QCOMPARE(ended.output, QString());
        else
            QVERIFY2(ended.output.startsWith(output), qPrintable(ended.output));
        if (errors.isEmpty()) {
            QCOMPARE(ended.errors, QString());
        } else {
            QVERIFY2(ended.errors.startsWith(errors), qPrintable(ended.errors));
            QVERIFY(ended.errors.contains("Usage: kyvconnect.exe [options]"));
        }
        // The help names every option as it is written.
        if (output.startsWith("Usage:"))
            for (const char* option : {"/quit", "/loglevel <level>", "/dnsserver", "/replace", "/reconnect", "/help", "/version"})
                QVERIFY2(ended.output.contains(option), option);
        // Nothing was done: no setting written, no log started.
        QVERIFY(!GuiRun::hasSetting("dnsserver"));
        QVERIFY(QDir(hostPath("C:\\ProgramData\\KYV Connect\\log")).entryList({"*-debug.log*"}, QDir::Files).isEmpty());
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

    // With the log encrypted, as on a fresh machine, the log's writer thread
    // ends before the program does. The exit code is kept before the exit
    // handlers run, so only the process's own end shows a crash there.
    void quitAloneEndsCleanlyWithTheLogEncrypted()
    {
        GuiRun gui;
        kyv::platform::AppSettings(kyv::platform::AppSettings::Scope::Machine).remove(ProductSettings::kDeveloperSwitch);
        for (int start = 0; start < 3; ++start) {
            QProcess program;
            program.start(hostPath("C:\\Program Files\\KYV Connect\\5.6.19\\kyvconnect.exe"), {"/quit"});
            QVERIFY(program.waitForFinished(60000));
            QVERIFY2(program.exitStatus() == QProcess::NormalExit, qPrintable(program.readAllStandardError()));
            QCOMPARE(program.exitCode(), 0);
        }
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
            QCOMPARE(gui.run(arguments), QString(arguments) == "/loglevel 0" ? 2u : 1u);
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
