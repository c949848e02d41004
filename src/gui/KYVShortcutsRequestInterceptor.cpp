/*
 * Adds the Authorization header to those requests that carriesToken approves, asking for the
 * current host on each request, while the header text is built once in the constructor.
 */
#include "gui/KYVShortcutsRequestInterceptor.h"

#include "corelib/VTSettings.h"

KYVShortcutsRequestInterceptor::KYVShortcutsRequestInterceptor(std::function<QString()> apiHost, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent),
      mApiHost(std::move(apiHost)),
      mHeader("Bearer " + QByteArray::fromStdString(VTSettings::getSetting("apiBearerToken")))
{
}

void KYVShortcutsRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (carriesToken(info.requestUrl(), mApiHost()))
        info.setHttpHeader("Authorization", mHeader);
}

bool KYVShortcutsRequestInterceptor::carriesToken(const QUrl& url, const QString& apiHost)
{
    if (apiHost.isEmpty() || url.scheme() != "https")
        return false;
    // The API host may name its port ("host:8443"); without one it is 443.
    const QUrl api(QStringLiteral("https://") + apiHost);
    if (!api.isValid() || api.host().isEmpty())
        return false;
    // A missing port counts as 443 on both sides, so with "host:8443" a request to the same host
    // without a port gets no token.
    return url.host().compare(api.host(), Qt::CaseInsensitive) == 0 && url.port(443) == api.port(443);
}
