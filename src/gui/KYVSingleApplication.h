#pragma once

#include <QApplication>
#include <QLocalServer>
#include <QLockFile>
#include <QPointer>
#include <QString>

#include <memory>

#include <QWidget>

// The widget program's application object as one running instance per user
// and identity: the first start holds a lock file and answers a local
// socket; later starts find the lock and send it text messages, each
// acknowledged within the sender's wait.
class KYVSingleApplication : public QApplication {
    Q_OBJECT

public:
    KYVSingleApplication(int& argc, char** argv, const QString& identity);
    ~KYVSingleApplication() override;

    // Another instance of this identity runs (this one is not the first).
    bool isRunning() const { return !m_primary; }
    // True when the running instance acknowledged the message in time.
    bool sendMessage(const QString& message, int timeoutMs = 5000);
    // The window that every received message brings to the front.
    void setActivationWindow(QWidget* window) { m_activationWindow = window; }

signals:
    void messageReceived(const QString& message);

private:
    void onConnection();
    void activateWindow();

    QString m_name;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
    bool m_primary = false;
    QPointer<QWidget> m_activationWindow;
};
