/*
 * Names the page object and rejects every certificate error by answering false.
 */
#include "gui/KYVMFAPage.h"

KYVMFAPage::KYVMFAPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent)
{
    setObjectName("MFA Page");
}

bool KYVMFAPage::certificateError(const QWebEngineCertificateError&)
{
    return false;
}
