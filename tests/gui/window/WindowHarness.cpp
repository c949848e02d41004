/*
 * Connects a scripted peer to the process-wide client and gives the suites ways to wait for both
 * directions of traffic without fixed sleeps. Incoming records are followed by a numbered
 * acknowledgement, outgoing commands by a status request, and seeing that last item proves that
 * what was sent before it has arrived. The rest runs kyvsim as a child process and reads the
 * core's log from the simulated root.
 */
#include "WindowHarness.h"

#include "common/vpnservicemanager/VPNServiceManager.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

namespace WindowHarness {

std::unique_ptr<ScriptedCore> connectPeer()
{
    auto peer = std::make_unique<ScriptedCore>();
    VPNServiceManager* client = VPNServiceManager::instance();
    // Both ends must agree: the peer has seen a client, and the client reports itself connected.
    // Each wait has its own 30 seconds, and null tells the caller that one ran out.
    if (!peer->waitForClient(30000) || !QTest::qWaitFor([client] { return client->isConnectedToCore(); }, 30000))
        return nullptr;
    return peer;
}

bool deliver(ScriptedCore& peer, const QList<QJsonObject>& records)
{
    // Each delivery gets its own number, 1001 for the first, so a late acknowledgement of an
    // earlier one cannot end this wait.
    static int marker = 1000;
    const int mine = ++marker;
    // The spy has to exist before the bytes are sent, or the acknowledgement could be missed.
    QSignalSpy acknowledged(VPNServiceManager::instance(), &VPNServiceManager::commandAcknowledged);
    QByteArray bytes;
    for (const QJsonObject& record : records)
        bytes += ScriptedCore::record(record);
    bytes += ScriptedCore::record({{"code", 4}, {"cmd", mine}});
    peer.send(bytes);
    return QTest::qWaitFor([&] {
        for (const QList<QVariant>& each : acknowledged)
            if (each.at(0).toInt() == mine)
                return true;
        return false;
    },
                           20000);
}

bool commandsSettled(ScriptedCore& peer)
{
    // Taken before the request, so an older status request at the end of the list does not count.
    // A command without a number reads as -1, not as the 0 waited for.
    const auto count = peer.commands().size();
    VPNServiceManager::instance()->sendStatusRequest();
    return QTest::qWaitFor([&] { return peer.commands().size() > count && peer.commands().last().value("cmd").toInt(-1) == 0; },
                           20000);
}

QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

namespace {

QString kyvsimOutput(const QStringList& arguments, int* code)
{
    QProcess run;
    run.start(QString::fromStdString(SimRootGuard::binary("kyvsim").string()), arguments);
    run.waitForFinished(60000);
    *code = run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
    return QString::fromUtf8(run.readAllStandardOutput());
}

} // namespace

QString commandJournal()
{
    int code = 0;
    return kyvsimOutput({"cmd", "journal"}, &code);
}

bool kyvsim(const QStringList& arguments)
{
    int code = 0;
    kyvsimOutput(arguments, &code);
    return code == 0;
}

QString coreLog()
{
    QFile file(QString::fromStdString(kyv::platform::WinPath::toHost("C:\\ProgramData\\KYV Connect\\log\\core.log").string()));
    // A log that does not exist yet reads as empty, so waitForCoreLog simply keeps polling.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool waitForCoreLog(const QString& text)
{
    if (QTest::qWaitFor([&] { return coreLog().contains(text); }, 30000))
        return true;
    for (const QString& line : coreLog().split('\n').filter("SOCKET"))
        qInfo("%s", qPrintable(line));
    return false;
}

} // namespace WindowHarness
