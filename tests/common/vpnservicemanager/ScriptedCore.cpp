/*
 * Plays the core's side of the command socket for a client in the same process. A new connection
 * resets the recorded state; incoming bytes are split into one greeting byte and then lines, which
 * the tests read as raw text or parsed objects. Everything runs on the event loop of the calling
 * thread, so the waiting functions keep that loop turning.
 */
#include "ScriptedCore.h"

#include "platform/registry/AppSettings.h"
#include "platform/sockets/LoopbackSocket.h"

#include <QJsonDocument>
#include <QTest>

using kyv::platform::AppSettings;

ScriptedCore::ScriptedCore()
{
    // Port 0 lets the system pick a free port. The number is known only after listen, so it is
    // published last.
    m_server.listen(QHostAddress(QString::fromStdString(kyv::platform::LoopbackSocket::localHost())), 0);
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedCore::onNewConnection);
    AppSettings(AppSettings::Scope::Machine).setValue("winCoreListPort", std::to_string(port()));
}

void ScriptedCore::onNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // Only the newest connection counts. What the old one sent is dropped, while m_connections
        // goes on counting across reconnects.
        if (m_client)
            m_client->deleteLater();
        m_client = socket;
        ++m_connections;
        m_greeting = -1;
        m_buffer.clear();
        m_lines.clear();
        m_commands.clear();
        connect(socket, &QTcpSocket::readyRead, this, &ScriptedCore::onReadyRead);
        // Bytes that came before readyRead was connected raise no signal for us, so they are
        // fetched here.
        if (socket->bytesAvailable() > 0)
            onReadyRead();
    }
}

void ScriptedCore::onReadyRead()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    // When called directly from onNewConnection the sender is the server and the cast gives null,
    // so the newest client is meant.
    if (!socket)
        socket = m_client;
    // A replaced socket may still deliver data until it is deleted; that must not mix with the new
    // connection's lines.
    if (socket != m_client)
        return;
    m_buffer += socket->readAll();
    if (m_greeting < 0 && !m_buffer.isEmpty()) {
        // The unsigned cast keeps the value within 0 to 255, so -1 stays free for "not received
        // yet".
        m_greeting = static_cast<unsigned char>(m_buffer.at(0));
        m_buffer.remove(0, 1);
    }
    for (int end; (end = m_buffer.indexOf('\n')) >= 0;) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        m_lines.append(line);
        // A line that is no JSON object adds an empty object, so both lists keep the same indexes.
        // An unfinished line stays in the buffer for the next read.
        m_commands.append(QJsonDocument::fromJson(line).object());
    }
}

bool ScriptedCore::waitForClient(int timeoutMs)
{
    return QTest::qWaitFor([this] { return m_client && m_greeting >= 0; }, timeoutMs);
}

bool ScriptedCore::waitForCommands(int count, int timeoutMs)
{
    return QTest::qWaitFor([this, count] { return m_commands.size() >= count; }, timeoutMs);
}

void ScriptedCore::send(const QByteArray& bytes)
{
    // Needs a connected client, so call waitForClient first.
    m_client->write(bytes);
    m_client->flush();
}

QByteArray ScriptedCore::record(const QJsonObject& object)
{
    // Fills in only what is missing: a version given as an empty string stays empty. The closing
    // zero byte is built with a count, because a "\0" literal would be taken as an empty string.
    QJsonObject full = object;
    if (!full.contains("phase"))
        full.insert("phase", 2);
    if (!full.contains("phaseStep"))
        full.insert("phaseStep", 0);
    if (!full.contains("version"))
        full.insert("version", "5.6.19");
    return QJsonDocument(full).toJson(QJsonDocument::Compact) + "\n" + QByteArray(1, '\0');
}
