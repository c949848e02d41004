#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A command-socket peer that the test scripts: listens on a port of its own,
// publishes it where the core publishes its port, and records what the
// client sends.
class ScriptedCore : public QObject {
    Q_OBJECT

public:
    ScriptedCore();

    int port() const { return m_server.serverPort(); }
    // The client's connection once it came (waits for it).
    bool waitForClient(int timeoutMs = 10000);
    QTcpSocket* client() const { return m_client; }
    int connections() const { return m_connections; }

    // The first byte of the newest connection; -1 before it came.
    int greeting() const { return m_greeting; }
    // Every command line received on the newest connection, parsed.
    QList<QJsonObject> commands() const { return m_commands; }
    QList<QByteArray> rawLines() const { return m_lines; }
    bool waitForCommands(int count, int timeoutMs = 10000);

    void send(const QByteArray& bytes);
    void stopListening() { m_server.close(); }
    // One notification record as the core frames it.
    static QByteArray record(const QJsonObject& object);

private:
    void onNewConnection();
    void onReadyRead();

    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    int m_connections = 0;
    int m_greeting = -1;
    QByteArray m_buffer;
    QList<QByteArray> m_lines;
    QList<QJsonObject> m_commands;
};
