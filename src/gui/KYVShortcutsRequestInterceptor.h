#pragma once

#include <QString>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

#include <functional>

// Adds the product's back-end bearer token to the shortcuts pages' requests
// to the API host. Runs on a web-engine thread; the token is read once and
// never changes, the host comes through the window's lock.
class KYVShortcutsRequestInterceptor : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT

public:
    KYVShortcutsRequestInterceptor(std::function<QString()> apiHost, QObject* parent);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

    // Only https to the API host (its name case ignored, on its port):
    // the token must not travel in the clear nor to another server.
    static bool carriesToken(const QUrl& url, const QString& apiHost);

private:
    std::function<QString()> mApiHost;
    QByteArray mHeader;
};
