#pragma once

#include <QWebEnginePage>

// The identity login page: a plain web page that refuses every
// certificate error, so a server the machine does not trust fails the load.
class KYVMFAPage : public QWebEnginePage {
    Q_OBJECT

public:
    KYVMFAPage(QWebEngineProfile* profile, QObject* parent);

protected:
    bool certificateError(const QWebEngineCertificateError& error) override;
};
