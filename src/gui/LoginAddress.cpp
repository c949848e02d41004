/*
 * Assembles the login address from an encoded host and a query whose outside values are encoded
 * one by one before they are joined, so a user named "a&b" appears as "a%26b".
 */
#include "gui/LoginAddress.h"

#include <QUrl>
#include <QUrlQuery>

namespace {

// Reserved characters too, so that '&', '=', '#' and '+' stay inside their value.
QString encoded(const QString& value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

} // namespace

QString LoginAddress::build(const QString& udid, const QString& user, const QString& host)
{
    // Ports and bracketed IPv6 hosts keep their punctuation.
    const QString origin = QStringLiteral("https://") + QString::fromLatin1(QUrl::toPercentEncoding(host, ".-:[]"));
    QUrlQuery query;
    query.addQueryItem("r", encoded(origin + QStringLiteral("/v1/login/success")));
    query.addQueryItem("udid", encoded(udid));
    query.addQueryItem("auth_type", "device");
    query.addQueryItem("u", encoded(user));
    return origin + QStringLiteral("/v1/login?") + query.toString(QUrl::FullyEncoded);
}
