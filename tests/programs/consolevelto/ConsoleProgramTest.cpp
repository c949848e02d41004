#include "ConsoleRun.h"
#include "common/vpnservicemanager/ScriptedCore.h"

#include "corelib/KYVServiceManager.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/host/WinPath.h"
#include "platform/registry/AppSettings.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/KyvsimRun.h"
#include "support/RunScript.h"
#include "support/SimRootGuard.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <regex>

#include <unistd.h>

using kyv::platform::AppSettings;

namespace {

const char* const kCoreLog = "C:\\ProgramData\\KYV Connect\\log\\core.log";
const char* const kProfileKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-1001";
const char* const kUsage = "Usage: consolevelto.exe /deployKey <string> | /uninstall | /unlock | /ziplogs";

// A port of the root's loopback address that nothing listens on.
int unusedPort()
{
    QTcpServer server;
    server.listen(QHostAddress(QString::fromStdString(kyv::platform::LoopbackSocket::localHost())), 0);
    return server.serverPort();
}

int count(const std::string& text, const std::string& needle)
{
    int found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

std::string scOutput(const std::string& arguments)
{
    kyv::platform::ProcessLauncher::Options options;
    options.stdoutMode = kyv::platform::ProcessLauncher::Stream::Pipe;
    kyv::platform::ProcessLauncher::Started started;
    std::string out;
    if (kyv::platform::ProcessLauncher::start("sc " + arguments, options, started) != 0)
        return out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(started.stdoutFd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    ::close(started.stdoutFd);
    started.process.wait(10000);
    return out;
}

std::string setting(const char* name)
{
    return AppSettings(AppSettings::Scope::Machine).value(name).value_or("");
}

// A front end connected to the core, reading its notifications.
class FrontEnd {
public:
    explicit FrontEnd(int port)
    {
        m_socket.connectToHost(QString::fromStdString(kyv::platform::LoopbackSocket::localHost()), quint16(port));
        if (m_socket.waitForConnected(10000))
            m_socket.write("G", 1);
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_received += m_socket.readAll(); });
    }
    void send(const QByteArray& line)
    {
        m_socket.write(line + "\n");
        m_socket.flush();
    }
    bool waitFor(const QByteArray& text)
    {
        return QTest::qWaitFor([&] { return m_received.contains(text); }, 10000);
    }
    void forget() { m_received.clear(); }
    QByteArray received() const { return m_received; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
};

} // namespace

class ConsoleProgramTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SimRootGuard> m_root;

private slots:
    void init()
    {
        m_root = std::make_unique<SimRootGuard>();
        installProduct();
    }
    void cleanup()
    {
        stopServices();
        m_root.reset();
    }

    void unusableCommandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("line");
        QTest::newRow("none") << QStringList{} << kUsage;
        QTest::newRow("unknown") << QStringList{"/x"} << "consolevelto: unknown switch '/x'";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "consolevelto: unknown switch '--bogus'";
        QTest::newRow("deploy key without a key")
            << QStringList{"/deployKey"} << "Invalid arguments, /deployKey needs a key argument";
    }
    void unusableCommandLines()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, line);
        const ConsoleRun run = ConsoleRun::run(arguments);
        QVERIFY(run.ended);
        QCOMPARE(run.code, 2u);
        QVERIFY2((run.out + run.err).find(line.toStdString()) != std::string::npos, (run.out + run.err).c_str());
    }

    void helpGoesToStandardOutput()
    {
        for (const char* help : {"--help", "/?"}) {
            const ConsoleRun run = ConsoleRun::run({help});
            QVERIFY(run.ended);
            QCOMPARE(run.code, 0u);
            QVERIFY2(run.out.find(kUsage) != std::string::npos, run.out.c_str());
        }
    }

    void commandsWhileTheCoreIsStopped()
    {
        const auto before = std::chrono::steady_clock::now();
        QCOMPARE(ConsoleRun::run({"/unlock"}).code, 0xFFFFFFFFu);
        QVERIFY(std::chrono::steady_clock::now() - before < std::chrono::seconds(10));
        const ConsoleRun uninstall = ConsoleRun::run({"/uninstall"});
        QCOMPARE(uninstall.code, 1u);
        QVERIFY(uninstall.out.find("core isn't running to send it uninstall command. done.") != std::string::npos);
        const ConsoleRun zip = ConsoleRun::run({"/zipLogs"});
        QCOMPARE(zip.code, 1u);
        QVERIFY(zip.out.find("core isn't running to send it zipLogs command. done.") != std::string::npos);
    }

    // A port left published by a core that has gone: both commands say so
    // at once and fail, the same way.
    void commandsToACoreThatHasGone()
    {
        AppSettings(AppSettings::Scope::Machine).setValue("winCoreListPort", std::to_string(unusedPort()));
        for (const QStringList& arguments : {QStringList{"/deployKey", "K-1"}, QStringList{"/zipLogs"}}) {
            const auto before = std::chrono::steady_clock::now();
            const ConsoleRun run = ConsoleRun::run(arguments);
            QVERIFY(run.ended);
            QCOMPARE(run.code, 1u);
            QVERIFY2(run.err.find("no core is listening: " + arguments.first().toStdString() + " was not sent") !=
                         std::string::npos,
                     run.err.c_str());
            QVERIFY(std::chrono::steady_clock::now() - before < std::chrono::seconds(30));
        }
    }

    void commandsAgainstTheRunningCore()
    {
        const int port = startCore();
        QVERIFY(port > 0);
        FrontEnd desktop(port);

        // The core's refusal reaches the caller: an account without a
        // profile has no desktop for the archive.
        const ConsoleRun refused = ConsoleRun::run({"/zipLogs"});
        QCOMPARE(refused.code, 1u);
        QVERIFY2(refused.err.find("zipLogs failed: Log folder is not a folder of a user profile") != std::string::npos,
                 refused.err.c_str());
        runKyvsim({"reg", "set", kProfileKey});
        runKyvsim({"reg", "set", kProfileKey, "ProfileImagePath", "C:\\Users\\demo"});
        std::filesystem::create_directories(kyv::platform::WinPath::toHost("C:\\Users\\demo\\Desktop"));
        std::filesystem::create_directories(kyv::platform::WinPath::toHost("C:\\Users\\demo\\AppData\\Local\\Temp"));
        const ConsoleRun zip = ConsoleRun::run({"/zipLogs"}, 60000,
                                               {{"USERPROFILE", "C:\\Users\\demo"},
                                                {"TEMP", "C:\\Users\\demo\\AppData\\Local\\Temp"}});
        QVERIFY2(zip.code == 0u, (zip.out + zip.err).c_str());
        QVERIFY2(zip.out.find("logs zipped to C:\\Users\\demo\\Desktop. done.") != std::string::npos,
                 zip.out.c_str());
        QVERIFY(std::filesystem::exists(kyv::platform::WinPath::toHost("C:\\Users\\demo\\Desktop\\kyvlogs.zip")));

        QCOMPARE(ConsoleRun::run({"/uninstall"}).code, 1u); // no certificate recorded

        const ConsoleRun unlock = ConsoleRun::run({"/unlock"});
        QCOMPARE(unlock.code, 0u);
        QVERIFY(unlock.err.find("Got operation result: 0") != std::string::npos);
        QCOMPARE(setting("locked"), std::string("0"));
        QVERIFY(scOutput("sdshow \"KYV Connect\"").find(KYVServiceManager::kUnlockedDescriptor) != std::string::npos);

        // Already unlocked: nothing is sent.
        const int unlocksBefore = count(readHostFile(kCoreLog), "\"cmd\":19");
        QCOMPARE(ConsoleRun::run({"/unlock"}).code, 0u);
        QCOMPARE(count(readHostFile(kCoreLog), "\"cmd\":19"), unlocksBefore);

        // The desktop program connected before the console is the GUI socket again.
        desktop.forget();
        desktop.send("{\"cmd\":0,\"version\":\"5.6.19\"}");
        QVERIFY2(desktop.waitFor("\"code\": 4, "), desktop.received().constData());
    }

    void deployKeyOutcomes_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("printed");
        const auto result = [](const char* text) {
            return ScriptedCore::record({{"code", 10}, {"result", QString::fromUtf8(text)}});
        };
        QTest::newRow("enrolled") << result("{\"udid\":\"dev-1\"}") << 0u << "";
        QTest::newRow("enrolled, upper case") << result("{\"UDID\":\"dev-1\"}") << 0u << "";
        QTest::newRow("refused") << result("{\"Message\":\"m\",\"error\":\"e\",\"errorCode\":\"403\"}") << 403u
                                 << "ERROR: e";
        QTest::newRow("refused without a code") << result("{\"Message\":\"m\"}") << 1u << "ERROR: m";
        QTest::newRow("code as a JSON number") << result("{\"error\":\"e\",\"errorCode\":403}") << 1u << "ERROR: e";
        QTest::newRow("code zero") << result("{\"error\":\"e\",\"errorCode\":\"0\"}") << 1u << "ERROR: e";
        QTest::newRow("code above 255") << result("{\"error\":\"e\",\"errorCode\":\"256\"}") << 256u << "ERROR: e";
        QTest::newRow("not JSON") << result("<html>") << 1u << "";
        QTest::newRow("command refused") << ScriptedCore::record({{"code", 11}}) << 1u << "";
    }
    void deployKeyOutcomes()
    {
        QFETCH(QByteArray, reply);
        QFETCH(uint, code);
        QFETCH(QString, printed);
        ScriptedCore core;
        const QString key = "K-3b1f9e";
        QTimer answer;
        connect(&answer, &QTimer::timeout, [&] {
            for (const QJsonObject& command : core.commands())
                if (command.value("cmd").toInt() == 8) {
                    core.send(reply);
                    answer.stop();
                }
        });
        answer.start(5);
        const ConsoleRun run = ConsoleRun::run({"/deployKey", key});
        QVERIFY(run.ended);
        QCOMPARE(run.code, code);
        if (!printed.isEmpty())
            QVERIFY2(run.out.find(printed.toStdString() + "\n") != std::string::npos, run.out.c_str());
        QVERIFY(!core.commands().isEmpty());
        QCOMPARE(core.commands().first().value("deployKey").toString(), key);
        QCOMPARE(core.commands().first().value("pin").toString(), QString());
        QVERIFY(run.out.find(key.toStdString()) == std::string::npos);
        QVERIFY(run.err.find(key.toStdString()) == std::string::npos);
    }

    // ./run's console step: a second fresh root enrolled and its logs zipped
    // by the installed console against that root's own core and back end.
    void runsConsoleStep()
    {
        const std::string consoleRoot = std::getenv("KYV_SIM_ROOT") + std::string("/console-root");
        const RunScript run = RunScript::run("console");
        // Whatever a failed run left of the console's root goes too.
        shellOutput("KYV_SIM_ROOT='" + consoleRoot + "' KYV_SIM_ACCOUNT=LocalSystem '" +
                    SimRootGuard::binary("kyvsim").string() + "' svc stop 'KYV Connect' 2>&1; KYV_SIM_ROOT='" +
                    consoleRoot + "' '" + SimRootGuard::binary("kyvsim").string() + "' backend stop 2>&1");
        QVERIFY2(run.status == 0, run.output.c_str());
        const std::string line = run.stepLine(13);
        QVERIFY2(std::regex_search(line, std::regex("^13\\. console on a second fresh root: /deployKey exited 0 \\(UDID "
                                                    "[0-9a-f-]{36}\\), its back end saw POST /v1/agent/deploy [0-9]+ "
                                                    "times? and logged no key; /zipLogs exited 0, kyvlogs\\.zip .* "
                                                    "[1-9][0-9]* entries, unzip -t accepts it; services and back end "
                                                    "stopped, [1-9][0-9]* logs decrypted, none holds one of [0-9]+ "
                                                    "secrets$")),
                 run.output.c_str());
        // The archive holds the core's log, checked by unzip itself.
        const std::string listed = shellOutput("unzip -Z1 '" + consoleRoot + "/C/Users/demo/Desktop/kyvlogs.zip'");
        QVERIFY2(listed.find("core.log\n") != std::string::npos, listed.c_str());
        // Nothing of the console's root is left running.
        const std::string state = shellOutput("KYV_SIM_ROOT='" + consoleRoot + "' '" +
                                              SimRootGuard::binary("kyvsim").string() + "' svc query 'KYV Connect'");
        QVERIFY2(state.find("STOPPED") != std::string::npos, state.c_str());
        QVERIFY(!std::filesystem::exists(consoleRoot + "/host/backend.json"));
    }
};

QTEST_GUILESS_MAIN(ConsoleProgramTest)
#include "ConsoleProgramTest.moc"
