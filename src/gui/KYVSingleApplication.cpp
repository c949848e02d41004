/*
 * Lets the first start take a lock file and listen on a local socket, while later starts fail to
 * take the lock and use sendMessage to reach it. A message travels as a serialised QString;
 * onConnection emits it, raises the activation window and answers with one byte that the sender
 * waits for.
 */
#include "gui/KYVSingleApplication.h"

#include "platform/host/WinPath.h"

#include <QDataStream>
#include <QDir>
#include <QLocalSocket>
#include <QWidget>

#include <unistd.h>

namespace {

// Per user of the host: the lock and the socket sit in the machine's
// temporary folder under the identity and the account.
constexpr const char* kMachineTempFolder = "C:\\Windows\\Temp";

QString instancePath(const QString& identity, const char* suffix)
{
    const QString folder = QString::fromStdString(kyv::platform::WinPath::toHost(kMachineTempFolder).string());
    QDir().mkpath(folder);
    return folder + "/" + identity + "-" + QString::number(::getuid()) + suffix;
}

constexpr char kAcknowledge = 1;

} // namespace

KYVSingleApplication::KYVSingleApplication(int& argc, char** argv, const QString& identity)
    : QApplication(argc, argv), m_name(instancePath(identity, ".socket"))
{
    m_lock = std::make_unique<QLockFile>(instancePath(identity, ".lock"));
    // Zero turns off expiry by age, so a long-running instance keeps its lock.
    m_lock->setStaleLockTime(0);
    m_primary = m_lock->tryLock(0);
    if (!m_primary)
        return;
    // A crashed instance can leave its socket file behind, which would make listen fail. Only the
    // lock's holder gets here, so no live instance loses its socket.
    QLocalServer::removeServer(m_name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    m_server.listen(m_name);
    connect(&m_server, &QLocalServer::newConnection, this, &KYVSingleApplication::onConnection);
}

KYVSingleApplication::~KYVSingleApplication()
{
    m_server.close();
}

void KYVSingleApplication::onConnection()
{
    while (QLocalSocket* socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            QDataStream in(socket);
            in.startTransaction();
            QString message;
            in >> message;
            // Until the whole string has arrived the read is rolled back and the next readyRead
            // tries again: "hi" needs 8 bytes, 4 for the length and 4 for the text.
            if (!in.commitTransaction())
                return;
            emit messageReceived(message);
            activateWindow();
            socket->write(&kAcknowledge, 1);
            socket->flush();
        });
    }
}

void KYVSingleApplication::activateWindow()
{
    if (!m_activationWindow)
        return;
    m_activationWindow->setWindowState(m_activationWindow->windowState() & ~Qt::WindowMinimized);
    m_activationWindow->raise();
    m_activationWindow->activateWindow();
}

bool KYVSingleApplication::sendMessage(const QString& message, int timeoutMs)
{
    if (m_primary)
        return false;
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << message;
    socket.write(bytes);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // Each of the three waits may take timeoutMs.
    return socket.waitForReadyRead(timeoutMs) && socket.read(1) == QByteArray(1, kAcknowledge);
}
