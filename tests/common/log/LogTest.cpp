/*
 * Follows the process-wide Log from a level set before it exists, through its start, to levels set
 * while it runs. The cases call Log's static functions and read the log file back as text. Lines
 * may reach the file with a delay, so expected text is polled for with a limit of 10 seconds. Each
 * case builds on the state the previous one left, so they cannot be reordered.
 */
#include "common/KYVLogger.h"
#include "common/log/Log.h"
#include "platform/registry/AppSettings.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <QtTest>

#include <fstream>
#include <memory>
#include <sstream>

using kyv::platform::AppSettings;

// The Log is process-wide and never deleted: the cases run in order on one
// root, the first before the Log exists.
class LogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SimRootGuard> m_root;

    // Reads the whole file anew on each call, so it can serve as a polling condition. A file that
    // cannot be opened yet gives an empty string, which just keeps the poll going.
    static QString logText()
    {
        std::ifstream in(kyv::platform::WinPath::toHost(KYVLogger::getLogFilePath()), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return QString::fromStdString(text.str());
    }

private slots:
    void initTestCase() { m_root = std::make_unique<SimRootGuard>(); }
    // The log file lies inside the root, so the Log is shut down before the root is dropped.
    void cleanupTestCase()
    {
        Log::shutdown();
        m_root.reset();
    }

    void aLevelBeforeTheLogIsKeptButNotTheUsersMark()
    {
        Log::setLogLevel(0, true);
        // A request for 6 reads back as 4, while the 2 further down is kept as it is.
        Log::setLogLevel(6, false);
        QCOMPARE(Log::logLevel(), 4);
        Log::setLogLevel(2, true);
        QCOMPARE(Log::logLevel(), 2);
        // Two of the calls above passed true, yet no mark is set, because the Log did not exist at
        // that time.
        QVERIFY(!Log::levelSetByUser());
    }

    void theLogStartsTheGuiLoggerInPlainTextOnlyForTheExactSwitch()
    {
        // This setting must be stored before the first Log::instance() call, which starts the
        // logger. The later checks depend on it, as they search the file for readable text.
        AppSettings(AppSettings::Scope::Machine).setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
        Log* log = Log::instance();
        QVERIFY(log);
        QCOMPARE(Log::instance(), log);
        QVERIFY(QString::fromStdString(KYVLogger::getLogFilePath()).endsWith("-debug.log"));
        Log::write("first gui line", 2);
        QVERIFY(QTest::qWaitFor([] { return logText().contains("first gui line"); }, 10000));
        QVERIFY(logText().contains("GUI"));
    }

    void aLevelByTheUserIsAnnouncedAndMarked()
    {
        // The spy has to exist before the level changes. Its count is checked right after the call
        // without a wait, so the signal must be emitted during setLogLevel itself.
        QSignalSpy changes(Log::instance(), &Log::logLevelChanged);
        Log::setLogLevel(3, true);
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.at(0).at(0).toInt(), 3);
        QVERIFY(Log::levelSetByUser());
        QVERIFY(QTest::qWaitFor([] { return logText().contains("Setting log level to 3"); }, 10000));

        // The same level again: announced and passed on, but no line of its own.
        Log::write("marker after three", 1);
        // Once the marker is in the file, the lines written before it are there too, which makes
        // the count below a steady baseline.
        QVERIFY(QTest::qWaitFor([] { return logText().contains("marker after three"); }, 10000));
        const int lines = logText().count("Setting log level to 3");
        Log::setLogLevel(3, false);
        QCOMPARE(changes.count(), 2);
        Log::write("marker after repeat", 1);
        // A missing line can only be shown after a later one has arrived; without this wait the
        // count could match simply because the file lagged behind.
        QVERIFY(QTest::qWaitFor([] { return logText().contains("marker after repeat"); }, 10000));
        QCOMPARE(logText().count("Setting log level to 3"), lines);
        // The repeat passed false, and the mark set by the earlier call stays.
        QVERIFY(Log::levelSetByUser());
    }
};

QTEST_MAIN(LogTest)
#include "LogTest.moc"
