/*
 * Drives a VPNServiceManager against three kinds of peer: a ScriptedCore in the same process, a
 * real core program started by InstalledCore, and ports with no proper core behind them. The peer
 * publishes its port in the machine settings, the manager connects and greets, and the tests then
 * compare signals, sent commands and log lines. Manager and scripted peer share one thread, so
 * waiting is done through the event loop with qWaitFor. Timings are process-wide; init() restores
 * and shortens them before each test, and a test that needs other values sets them itself.
 */
#include "InstalledCore.h"
#include "ScriptedCore.h"
#include "SignalLog.h"

#include "common/KYVLogger.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "common/vpnservicemanager/VPNServiceTimings.h"
#include "platform/registry/AppSettings.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/host/WinPath.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/SimRootGuard.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QProcess>
#include <QtTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kyv::platform::AppSettings;
using kyv::platform::ProcessLauncher;
using kyv::platform::WinPath;
namespace fs = std::filesystem;

// Lets the list travel through QVariant, which addColumn and QFETCH need for the chunks column.
Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {

// Reads the file from the start on each call; a file that does not open gives an empty text, so
// the function is fit for polling.
QString logText()
{
    std::ifstream in(WinPath::toHost(KYVLogger::getLogFilePath()), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return QString::fromStdString(text.str());
}

// Checks the whole log and not just new lines, so a text that an earlier step of the same test
// already wrote is found at once.
bool waitForLog(const QString& line, int timeoutMs = 20000)
{
    return QTest::qWaitFor([&] { return logText().contains(line); }, timeoutMs);
}

// SignalLog groups by declaration order, which an expected list should not have to know. Sorting
// by the name before the bracket removes that order, and the stable sort keeps calls of one signal
// as they came: stateChanged(1) stays before stateChanged(2).
QStringList sortedByName(QStringList events)
{
    std::stable_sort(events.begin(), events.end(),
                     [](const QString& a, const QString& b) { return a.section('(', 0, 0) < b.section('(', 0, 0); });
    return events;
}

// Text that does not parse becomes an empty object, so a typing mistake in the JSON sends a record
// with just the default fields.
QByteArray rec(const char* json)
{
    return ScriptedCore::record(QJsonDocument::fromJson(json).object());
}

} // namespace

class VPNServiceManagerTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SimRootGuard> m_root;
    std::unique_ptr<VPNServiceManager> m_manager;

    // The socket is a child of the manager and is looked up on each call. The result is null when
    // there is none.
    QTcpSocket* clientSocket() const { return m_manager->findChild<QTcpSocket*>(); }

    // A client connected to a scripted core that has read its greeting.
    bool connectTo(ScriptedCore& core)
    {
        // The ScriptedCore passed in has already published its port, so the manager finds it from
        // the start. Success needs both sides: the peer has read the greeting and the manager
        // calls itself connected.
        m_manager = std::make_unique<VPNServiceManager>();
        return core.waitForClient() && QTest::qWaitFor([this] { return m_manager->isConnectedToCore(); }, 10000);
    }

    // Sends each chunk as one write and waits until the client has read it.
    void deliver(ScriptedCore& core, const QList<QByteArray>& chunks)
    {
        // Must be called with a connected client, because the spy is attached to its present
        // socket.
        QSignalSpy reads(clientSocket(), &QTcpSocket::readyRead);
        for (const QByteArray& chunk : chunks) {
            // The count is taken before sending. An empty receive buffer alone proves nothing, as
            // it is also empty before the bytes arrive; only a new readyRead together with an
            // empty buffer means the chunk was consumed. An empty chunk would never satisfy this.
            const int before = reads.count();
            core.send(chunk);
            QVERIFY(QTest::qWaitFor([&] { return reads.count() > before && clientSocket()->bytesAvailable() == 0; },
                                    10000));
        }
    }

private slots:
    void init()
    {
        // The root comes first, because the logger's file and the settings are placed inside it.
        m_root = std::make_unique<SimRootGuard>();
        KYVLogger::init("GUI", true, LOG_FILE_GUI);
        KYVLogger::setLogLevel(LOG_TRACE);
        VPNServiceTimings& timings = VPNServiceTimings::current();
        // Assigning fresh defaults undoes what the previous test changed, such as a receive
        // watchdog of 300 ms, before the three short values are set.
        timings = VPNServiceTimings();
        timings.reconnect = std::chrono::milliseconds(100);
        timings.connectWaitLimit = std::chrono::milliseconds(300);
        timings.operationResultStep = std::chrono::milliseconds(100);
    }

    void cleanup()
    {
        // Taken down in reverse: the manager may still log while it closes, and the log file needs
        // the root.
        m_manager.reset();
        KYVLogger::shutdown();
        m_root.reset();
    }

    // A row gives the chunks as they are written to the socket and the signals expected from them.
    // Order between different signals is not compared, order within one signal is.
    void notificationsBecomeSignals_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("expected");
        const QByteArray home = rec("{\"code\":5,\"data\":\"policy\"}");
        // chopped(1) removes the zero byte that closes the first record, so both records arrive as
        // one message, divided by a newline only.
        QTest::newRow("two records in one message")
            << QList<QByteArray>{rec("{\"code\":5,\"data\":\"a\"}").chopped(1) + rec("{\"code\":31,\"data\":\"b\"}")}
            << QStringList{"homeData(a)", "subscriptionData(b)"};
        // The first ten bytes are {"code":5, so the cut falls inside the object and neither part
        // parses alone.
        QTest::newRow("a record split across reads")
            << QList<QByteArray>{home.left(10), home.mid(10)} << QStringList{"homeData(policy)"};
        // Here a newline stands in the middle of the object. The client has to join the two lines
        // before it parses them.
        QTest::newRow("a record split across lines")
            << QList<QByteArray>{QByteArray("{\"code\":5,") + "\n" + "\"data\":\"joined\",\"phase\":2,\"phaseStep\":0}" + "\n" + QByteArray(1, '\0')}
            << QStringList{"homeData(joined)"};
        // The unreadable line yields no signal of its own, and the records after it must still get
        // through.
        QTest::newRow("a bad line among good ones")
            << QList<QByteArray>{"not json\n" + rec("{\"code\":11}") + rec("{\"code\":16}")}
            << QStringList{"commandError()", "cleaningUp()"};
        // State 3 in the middle is swallowed. The last state must still be announced, or a
        // listener would stay on an outdated one.
        QTest::newRow("three VPN states within a second: the first and the last")
            << QList<QByteArray>{rec("{\"code\":0,\"state\":1}") + rec("{\"code\":0,\"state\":3}") + rec("{\"code\":0,\"state\":2}")}
            << QStringList{"stateChanged(1)", "stateChanged(2)"};
        // No signal is expected; the result is stored, and the test body asks for it afterwards.
        // State 19 is the number of the unlock command.
        QTest::newRow("operation result of the unlock") << QList<QByteArray>{rec("{\"code\":35,\"state\":19,\"result\":\"0\"}")}
                                                        << QStringList{};
        // Code 33 with plain text as data is passed over; the next row shows that the object form
        // with auth and api is the one that is announced.
        QTest::newRow("servers as a string")
            << QList<QByteArray>{rec("{\"code\":33,\"data\":\"auth.example\"}")} << QStringList{};
        QTest::newRow("servers as an object")
            << QList<QByteArray>{rec("{\"code\":33,\"data\":{\"auth\":\"a.example\",\"api\":\"b.example\"}}")}
            << QStringList{"updateServers(a.example,b.example)"};
        // The text field holds JSON inside a string, hence the doubled escapes. The flag sits
        // beside that string and not in it, and still has to arrive as the third argument.
        QTest::newRow("analyzer failure with the connection flag beside its text")
            << QList<QByteArray>{rec("{\"code\":20,\"text\":\"{\\\"title\\\":\\\"T\\\",\\\"message\\\":\\\"M\\\"}\",\"connectionType\":true}")}
            << QStringList{"analyzerFailed(T,M,true)"};
        QTest::newRow("UTF-8 text") << QList<QByteArray>{rec("{\"code\":5,\"data\":\"Zürich\"}")}
                                    << QStringList{QString::fromUtf8("homeData(Zürich)")};
        // A state of 0 in code 6 becomes true in the signal. The connect time is passed as seconds
        // and shown as such by SignalLog.
        QTest::newRow("verification and connect time")
            << QList<QByteArray>{rec("{\"code\":6,\"state\":0}") + rec("{\"code\":12,\"state\":1700000000}")}
            << QStringList{"verifyFailed(true)", "connectTime(1700000000)"};
    }

    void notificationsBecomeSignals()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QStringList, expected);
        ScriptedCore core;
        QVERIFY(connectTo(core));
        // 0x47 is the letter G, the single byte the client sends before its first command.
        QCOMPARE(core.greeting(), 0x47);
        // versionNotification is left out, because the first record on a connection also announces
        // the version and would add an entry to the rows.
        SignalLog log(m_manager.get(), {"versionNotification"});
        deliver(core, chunks);
        QCOMPARE(sortedByName(log.events()), sortedByName(expected));
        // A wait of 0 suffices, as the record has already been read. The result text "0" stands
        // for failure.
        if (QByteArray(QTest::currentDataTag()).startsWith("operation result"))
            QCOMPARE(m_manager->getOperationResult(VPNServiceManager::cmdUnlock, 0), VPNServiceManager::operationFailed);
    }

    void theFirstRecordAnnouncesTheCoreVersion()
    {
        ScriptedCore core;
        QVERIFY(connectTo(core));
        QSignalSpy versions(m_manager.get(), &VPNServiceManager::versionNotification);
        // The version fields are empty on purpose and record() leaves them so. Two records are
        // sent to show that the announcement comes once, and that an empty version is reported as
        // 3.3.22.
        deliver(core, {rec("{\"code\":11,\"version\":\"\"}") + rec("{\"code\":11,\"version\":\"\"}")});
        QCOMPARE(versions.count(), 1);
        QCOMPARE(versions.at(0).at(0).toString(), QString("3.3.22"));
    }

    void commandsAreOneJsonLineEach()
    {
        ScriptedCore core;
        QVERIFY(connectTo(core));
        // The calls below and the expected list share one order, and the comparison goes by index,
        // so a new command has to be added at the same place in both.
        VPNServiceManager& m = *m_manager;
        m.sendStatusRequest();
        m.sendConnectToVPNRequest();
        m.sendDisconnectFromVPNRequest();
        m.sendLogLevel(5);
        m.sendPauseBeats(true);
        m.sendPauseLZT(true);
        m.sendPauseLZT(false);
        m.sendRegistration("1234", "");
        m.sendRetryNow();
        m.sendReconnect();
        m.sendQuit();
        m.sendIdentityRequest();
        m.sendSignOut();
        m.sendOpenGLMissing();
        m.sendGetRegistrationResult();
        QVERIFY(m.sendUnlock());
        m.sendUninstall();
        // The version is not listed, as it is checked and removed for each command below. A pause
        // without a given length carries minutes -1, while ending the pause sends no minutes at
        // all.
        const QList<QJsonObject> expected{
            {{"cmd", 0}},
            {{"cmd", 1}},
            {{"cmd", 2}, {"minutes", -1}},
            {{"cmd", 4}, {"level", 5}},
            {{"cmd", 5}, {"pause", 1}},
            {{"cmd", 16}, {"pause", 1}, {"minutes", -1}},
            {{"cmd", 16}, {"pause", 0}},
            {{"cmd", 8}, {"pin", "1234"}, {"deployKey", ""}},
            {{"cmd", 9}},
            {{"cmd", 10}},
            {{"cmd", 12}},
            {{"cmd", 14}},
            {{"cmd", 15}},
            {{"cmd", 17}},
            {{"cmd", 18}},
            {{"cmd", 19}},
            {{"cmd", 20}},
        };
        QVERIFY(core.waitForCommands(expected.size()));
        const QList<QJsonObject> got = core.commands();
        // Catches a command that was sent twice or split in two, which waiting for the minimum
        // count would let through.
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i) {
            QJsonObject command = got[i];
            QCOMPARE(command.take("version").toString(), QString("5.6.19"));
            if (command.value("cmd").toInt() == 8) {
                // The device name depends on the machine, so it is only checked for being a
                // string: toString() on a missing or other value gives a null text. It is taken
                // out before the rest is compared.
                QVERIFY(!command.take("deviceName").toString().isNull());
                QJsonObject want = expected[i];
                want.remove("deviceName");
                QCOMPARE(command, want);
                continue;
            }
            QCOMPARE(command, expected[i]);
        }
        // The raw bytes show what parsing hides: the JSON has to be compact, without a space.
        for (const QByteArray& line : core.rawLines())
            QVERIFY2(!line.contains(' '), line.constData());
    }

    void secretsNeverReachTheLog()
    {
        ScriptedCore core;
        QVERIFY(connectTo(core));
        m_manager->sendRegistration("482916", "deploy-secret-77");
        QVERIFY(core.waitForCommands(1));
        // Proves that the pin really was sent, so its absence from the log further down means
        // something.
        QCOMPARE(core.commands().at(0).value("pin").toString(), QString("482916"));
        // Unsent after the connection went: the wait gives up, still quiet.
        core.stopListening();
        // Listening was stopped first; otherwise the manager would reconnect after 100 ms and the
        // second registration would be sent.
        core.client()->abort();
        QVERIFY(QTest::qWaitFor([this] { return !m_manager->isConnected(); }, 10000));
        m_manager->sendRegistration("482916", "deploy-secret-77");
        // Both lines are awaited before the log is read. Searching earlier could miss a secret
        // simply because its line had not been written yet.
        QVERIFY(waitForLog("sendRegistration called"));
        QVERIFY(waitForLog("not sending sendRegistration"));
        const QString text = logText();
        QVERIFY(!text.contains("482916"));
        QVERIFY(!text.contains("deploy-secret-77"));
    }

    void zipLogsEndsWithTheAnswerOrTimesOut()
    {
        // Seven ticks of 20 ms make the wait for an answer about 140 ms long.
        VPNServiceTimings::current().logCollectTick = std::chrono::milliseconds(20);
        ScriptedCore core;
        QVERIFY(connectTo(core));
        QSignalSpy errors(m_manager.get(), &VPNServiceManager::logsError);
        QSignalSpy copied(m_manager.get(), &VPNServiceManager::logsCopied);
        m_manager->sendZipLogs();
        QVERIFY(core.waitForCommands(1));
        // The command tells the core where the GUI log, the temp folder and the desktop are. The
        // desktop only has to be present, while the temp path must not be empty.
        const QJsonObject command = core.commands().at(0);
        QCOMPARE(command.value("cmd").toInt(), 13);
        QVERIFY(command.value("guilog").toString().endsWith("-debug.log"));
        QVERIFY(!command.value("temp").toString().isEmpty());
        QVERIFY(command.contains("desktop"));
        // No answer: the seventh tick gives up.
        QVERIFY(QTest::qWaitFor([&] { return errors.count() == 1; }, 10000));
        QCOMPARE(errors.at(0).at(0).toString(), QString("Timed out"));

        m_manager->sendZipLogs();
        QVERIFY(core.waitForCommands(2));
        // Two levels of escapes: the JSON holds C:\\Users\\logs.zip, and the parsed text has
        // single backslashes.
        deliver(core, {rec("{\"code\":22,\"text\":\"C:\\\\Users\\\\logs.zip\"}")});
        QCOMPARE(copied.count(), 1);
        QCOMPARE(copied.at(0).at(0).toString(), QString("C:\\Users\\logs.zip"));
        // The answered wait times out no more.
        QTest::qWait(300);
        // The 300 ms pause is more than twice the 140 ms limit, so a timer left running would have
        // added a second error by now.
        QCOMPARE(errors.count(), 1);
    }

    void noCoreRefusesAndFailsZipLogs()
    {
        // No port has been published in this root, so the manager has nothing to connect to.
        m_manager = std::make_unique<VPNServiceManager>();
        QSignalSpy errors(m_manager.get(), &VPNServiceManager::error);
        QSignalSpy logsErrors(m_manager.get(), &VPNServiceManager::logsError);
        m_manager->sendLogLevel(3);
        m_manager->sendZipLogs();
        // Both calls raise the general error, but only the zip request also raises logsError,
        // since someone is waiting for its outcome.
        QCOMPARE(errors.count(), 2);
        QCOMPARE(errors.at(0).at(0).toString(),
                 QString("VPNServiceConnection is not open for method VPNServiceManager::sendLogLevel"));
        QCOMPARE(logsErrors.count(), 1);
        QCOMPARE(logsErrors.at(0).at(0).toString(), QString("KYV Connect service not running"));
        // The unlock reports its refusal through the return value as well as the log.
        QVERIFY(!m_manager->sendUnlock());
        QVERIFY(waitForLog("Not connected to core, so not sending unlock command"));
    }

    void aPortThatIsNoNumberCountsAsMissing()
    {
        // Stored before the manager is created, so "abc" is what it finds at its first try. It
        // must be treated like a missing port, with port() at 0.
        AppSettings(AppSettings::Scope::Machine).setValue("winCoreListPort", "abc");
        QVERIFY(!VPNServiceManager::isCoreRunning());
        m_manager = std::make_unique<VPNServiceManager>();
        QVERIFY(waitForLog("Not connecting to core yet since it didn't set it's port yet"));
        QCOMPARE(m_manager->port(), 0);
    }

    void waitingSendersGiveUpOnAPortLeftBehind()
    {
        // A published port with nothing listening: a core that crashed. The
        // port stays bound without a listener, so no other test's listener
        // can take it while this one runs (connects to it are refused).
        const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(bound >= 0);
        const auto closeBound = qScopeGuard([bound] { ::close(bound); });
        // The port stays 0 from the zero-initialised address, so bind picks a free one and
        // getsockname tells which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
        socklen_t length = sizeof address;
        QVERIFY(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        QVERIFY(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        const int port = ntohs(address.sin_port);
        AppSettings(AppSettings::Scope::Machine).setValue("winCoreListPort", std::to_string(port));
        m_manager = std::make_unique<VPNServiceManager>();
        // There is a port this time, so the call waits for a connection before it gives up. The
        // limit is the 300 ms from init(), which also appears in the log line.
        QVERIFY(!m_manager->sendUnlock());
        QVERIFY(waitForLog("No connection to core within 300 ms, not sending unlock command"));
        // The wait is announced once, not again at each step of it.
        QCOMPARE(logText().count("Connecting to core, so waiting to send unlock command"), 1);
    }

    void anUnprivilegedListenerOutsideTheProductFolderIsRefused()
    {
        // Switching to another account with runuser needs root, so the test is skipped without it.
        if (::geteuid() != 0)
            QSKIP("needs root to run a listener as another account");
        QProcess listener;
        // The script prints its port first, then whatever single byte it receives. An ended
        // connection makes recv return nothing, printed as b''. The final read keeps the process
        // alive until its input is closed.
        const QString script = QStringLiteral("import socket,sys\n"
                                              "s=socket.socket(); s.bind(('%1',0)); s.listen(5)\n"
                                              "print(s.getsockname()[1], flush=True)\n"
                                              "c,_=s.accept()\n"
                                              "print('got', c.recv(1), flush=True)\n"
                                              "sys.stdin.read()\n")
                                   .arg(QString::fromStdString(kyv::platform::LoopbackSocket::localHost()));
        listener.start("runuser", {"-u", "nobody", "--", "python3", "-c", script});
        QVERIFY(listener.waitForReadyRead(10000));
        // The first printed line is the port; trimming removes the newline, so the stored text is
        // a plain number.
        const QByteArray port = listener.readLine().trimmed();
        AppSettings(AppSettings::Scope::Machine).setValue("winCoreListPort", port.toStdString());
        m_manager = std::make_unique<VPNServiceManager>();
        QSignalSpy connected(m_manager.get(), &VPNServiceManager::connectedToCore);
        QVERIFY(waitForLog("Refusing to talk to the listener on port " + port));
        QCOMPARE(connected.count(), 0);
        // Dropping the manager ends any connection it still has, and closing the input below lets
        // the script leave its final read. Only then is its output complete.
        m_manager.reset();
        listener.closeWriteChannel();
        QVERIFY(listener.waitForFinished(10000));
        // The listener saw the connection end without a greeting.
        QVERIFY(!listener.readAll().contains("b'G'"));
    }

    void aLostConnectionIsMadeAgainAndTheWindowReset()
    {
        ScriptedCore core;
        QVERIFY(connectTo(core));
        // The spies start after the first connection, so a count of 1 belongs to the reconnect
        // alone.
        QSignalSpy resets(m_manager.get(), &VPNServiceManager::coreReset);
        QSignalSpy greetings(m_manager.get(), &VPNServiceManager::connectedToCore);
        // Only this connection is closed. The server goes on listening on the same port, which
        // lets the manager come back to it.
        core.client()->disconnectFromHost();
        QVERIFY(QTest::qWaitFor([&] { return core.connections() == 2 && core.greeting() == 0x47; }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return resets.count() == 1 && greetings.count() == 1; }, 10000));
    }

    void aSilentCoreIsLeftByTheReceiveWatchdog()
    {
        // Has to be shortened before the manager connects. The scripted core sends nothing by
        // itself, so the 300 ms run out.
        VPNServiceTimings::current().receiveWatchdog = std::chrono::milliseconds(300);
        ScriptedCore core;
        QVERIFY(connectTo(core));
        QSignalSpy resets(m_manager.get(), &VPNServiceManager::coreReset);
        // Nothing arrives: the client closes, and the timer connects anew.
        QVERIFY(QTest::qWaitFor([&] { return core.connections() >= 2 && core.greeting() == 0x47; }, 10000));
        QVERIFY(waitForLog("Setting connected to false since socket is disconnected"));
        // A connection given up by the client itself raises no coreReset, unlike one that the core
        // ended. More than two connections are accepted above, as the silence goes on and the
        // watchdog may strike again.
        QCOMPARE(resets.count(), 0);
    }

    void talksToTheInstalledCore()
    {
        // Declared before the manager is made, so the core is already starting. It needs time to
        // publish its port, hence the wait of 30 seconds below.
        InstalledCore installed;
        QVERIFY(installed.started());
        m_manager = std::make_unique<VPNServiceManager>();
        QSignalSpy connected(m_manager.get(), &VPNServiceManager::connectedToCore);
        QVERIFY(QTest::qWaitFor([&] { return connected.count() == 1; }, 30000));
        // Only the GUI socket hears these: the core took the greeting.
        SignalLog log(m_manager.get());
        m_manager->sendStatusRequest();
        // A state the core broadcasts on its own may come before the
        // answer, so each of the answer's signals is waited for.
        for (const char* name : {"stateChanged", "mfaEnabled", "authLevelChanged", "startPaused", "lztCanDisable",
                                 "lztEnabled", "lztEnforcing"})
            QVERIFY2(QTest::qWaitFor([&] { return log.count(name) > 0; }, 20000), name);

        QVERIFY(m_manager->sendUnlock());
        // The answer comes from another process, so this call is given time to wait, unlike the
        // scripted case that passes 0.
        QCOMPARE(m_manager->getOperationResult(VPNServiceManager::cmdUnlock, 10), VPNServiceManager::operationFailed);
        QProcess reg;
        // Reads the stored value through the simulator's own command-line tool, independent of the
        // manager and of this process's settings classes.
        reg.start(QString::fromStdString(SimRootGuard::binary("kyvsim").string()),
                  {"reg", "get", "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect", "locked"});
        QVERIFY(reg.waitForFinished());
        QVERIFY2(reg.readAll().contains("0"), "locked");
    }

    void followsATunnelUpAndDown()
    {
        // The test build is used because its tunnels come up, so the Connected state can be
        // reached.
        InstalledCore installed("kyvcore_testconn");
        QVERIFY(installed.started());
        m_manager = std::make_unique<VPNServiceManager>();
        QSignalSpy states(m_manager.get(), &VPNServiceManager::stateChanged);
        QSignalSpy times(m_manager.get(), &VPNServiceManager::connectTime);
        QVERIFY(QTest::qWaitFor([&] { return m_manager->isConnectedToCore(); }, 30000));
        m_manager->sendStatusRequest();
        // The present state is polled and no particular signal is awaited, as the tunnel may be up
        // before the status request is answered.
        QVERIFY(QTest::qWaitFor([&] { return m_manager->vpnStateNow() == VPNServiceManager::Connected; }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return times.count() > 0; }, 20000));
        m_manager->sendDisconnectFromVPNRequest(-1);
        QVERIFY(QTest::qWaitFor([&] { return m_manager->vpnStateNow() == VPNServiceManager::UserPaused; }, 20000));
        // The last announced state has to agree with the one just polled.
        QCOMPARE(states.last().at(0).toInt(), int(VPNServiceManager::UserPaused));
    }

    void cleanUpRestartsACoreThatStaysConnected()
    {
        VPNServiceTimings& timings = VPNServiceTimings::current();
        // With a resend every 50 ms and a restart after 600 ms, about twelve disconnect commands
        // fit in before the restart. The check for at least 3 leaves wide room for a slow machine.
        timings.disconnectResend = std::chrono::milliseconds(50);
        timings.coreRestartAfter = std::chrono::milliseconds(600);
        ScriptedCore core;
        // cleanUp() is static and works on the shared instance, so this test uses instance() and
        // leaves m_manager empty.
        VPNServiceManager* manager = VPNServiceManager::instance();
        QVERIFY(core.waitForClient());
        QVERIFY(QTest::qWaitFor([&] { return manager->isConnectedToCore(); }, 10000));
        // The manager has to believe that the VPN is connected, otherwise cleanUp would have
        // nothing to wait for.
        core.send(rec("{\"code\":0,\"state\":2}"));
        QVERIFY(QTest::qWaitFor([&] { return manager->vpnStateNow() == 2; }, 10000));
        // Answer with User Paused once the core service was restarted.
        QTimer answer;
        // Runs while cleanUp() is waiting, which works because that wait keeps the event loop
        // going. From the tick that finds the start command in the journal, each further tick
        // sends state 7 until cleanUp returns.
        connect(&answer, &QTimer::timeout, [&] {
            QProcess journal;
            journal.start(QString::fromStdString(SimRootGuard::binary("kyvsim").string()), {"cmd", "journal", "sc"});
            journal.waitForFinished();
            if (journal.readAll().contains("sc start \"KYV Connect\""))
                core.send(rec("{\"code\":0,\"state\":7}"));
        });
        answer.start(100);
        VPNServiceManager::cleanUp(true);
        QVERIFY(!VPNServiceManager::exists());
        // After the clean-up instance() returns null and makes no new manager. A later test in
        // this process could therefore not use it, so this one stays last.
        QVERIFY(!VPNServiceManager::instance());
        int stops = 0;
        // Command 2 is the disconnect request.
        for (const QJsonObject& command : core.commands())
            stops += command.value("cmd").toInt() == 2 ? 1 : 0;
        QVERIFY2(stops >= 3, qPrintable(QString::number(stops)));
        QProcess journal;
        journal.start(QString::fromStdString(SimRootGuard::binary("kyvsim").string()), {"cmd", "journal", "sc"});
        QVERIFY(journal.waitForFinished());
        const QString runs = QString::fromUtf8(journal.readAll());
        const int stop = runs.indexOf("sc stop \"KYV Connect\"");
        // Finding both commands is not enough: the start has to come after the stop to be a
        // restart.
        QVERIFY2(stop >= 0 && runs.indexOf("sc start \"KYV Connect\"") > stop, qPrintable(runs));
        QVERIFY(waitForLog("Waited 30 or more seconds for core to disconnect from vpn, restarting core"));
        // Objects handed to deleteLater are removed here, while the scripted core and the root
        // still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_MAIN(VPNServiceManagerTest)
#include "VPNServiceManagerTest.moc"
