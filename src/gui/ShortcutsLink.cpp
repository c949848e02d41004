/*
 * Sorts a clicked link into one of four outcomes and, for a program start, prepares the program
 * name and its parameters. Nothing is launched here: the caller acts on the returned kind. The
 * helpers check host, port and the whole ssh destination, and a link that passes no branch ends in
 * refuse().
 */
#include "gui/ShortcutsLink.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace {

bool isHostName(const QString& host)
{
    // Each dot-separated label has 1 to 63 characters (1 + 61 + 1) and starts and ends with a
    // letter or digit.
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
    return name.match(host).hasMatch();
}

bool isHost(const QString& host)
{
    if (host.isEmpty())
        return false;
    // Brackets come off for the address test only: "[::1]" is tried as "::1", while "[server]"
    // fails both tests because the name test still sees its brackets.
    QString bare = host;
    if (bare.startsWith('[') && bare.endsWith(']'))
        bare = bare.mid(1, bare.size() - 2);
    QHostAddress address;
    return address.setAddress(bare) || isHostName(host);
}

bool isPort(const QString& text)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    // toInt() accepts a leading plus, so "+22" needs its own refusal; text too large for an int
    // clears ok.
    return ok && !text.startsWith('+') && port >= 1 && port <= 65535;
}

ShortcutsLink refuse(const QString& url)
{
    ShortcutsLink link;
    link.kind = ShortcutsLink::Kind::Refuse;
    link.logLine = QStringLiteral("Refused link in shortcuts (not a plain destination or an allowed scheme): %1").arg(url);
    return link;
}

// [user@]host[:port][/], the user of letters, digits and "._-" not starting
// with "-": nothing an ssh client could read as an option.
bool isPlainDestination(QString rest)
{
    if (rest.endsWith('/'))
        rest.chop(1);
    // Captures user, host and port: "admin@[::1]:22" gives "admin", "[::1]" and "22". The host
    // part is loose here, which is why isHost() follows.
    static const QRegularExpression form(QStringLiteral("^(?:([A-Za-z0-9._][A-Za-z0-9._-]*)@)?(\\[[0-9A-Fa-f:.]+\\]|[^@:/\\[\\]]+)(?::([0-9]+))?$"));
    const QRegularExpressionMatch match = form.match(rest);
    if (!match.hasMatch())
        return false;
    const QString host = match.captured(2);
    if (host.startsWith('-') || !isHost(host))
        return false;
    return match.captured(3).isEmpty() || isPort(match.captured(3));
}

} // namespace

ShortcutsLink ShortcutsLink::decide(const QUrl& url)
{
    // In encoded form a space stays "%20", which neither the user pattern nor isHostName()
    // accepts.
    const QString text = url.toString(QUrl::FullyEncoded);
    ShortcutsLink link;
    // Tested before the scheme, so the marker wins for any kind of link.
    if (text.contains("veltoShowMore")) {
        link.kind = Kind::ShowMore;
        return link;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == "ssh") {
        const QString rest = text.mid(QStringLiteral("ssh://").size());
        if (!text.startsWith("ssh://", Qt::CaseInsensitive) || !isPlainDestination(rest))
            return refuse(text);
        link.kind = Kind::Program;
        link.program = "ssh";
        link.parameters = QString(text).replace("ssh://", " ");
        link.logLine = QStringLiteral("Launching ssh to %1").arg(link.parameters);
        return link;
    }
    if (scheme == "rdp") {
        const QString host = url.host(QUrl::FullyDecoded);
        // port() is -1 when the link names none, so this refuses only an explicit 0.
        if (!url.isValid() || !isHost(host) || url.port() == 0)
            return refuse(text);
        // host() returns an IPv6 address without brackets. They go back on to keep the port apart:
        // "::1" with port 3390 becomes "/v:[::1]:3390".
        const QString server = host.contains(':') ? '[' + host + ']' : host;
        link.kind = Kind::Program;
        link.program = "mstsc";
        if (url.port() < 0) {
            link.parameters = "/v:" + server;
            link.logLine = QStringLiteral("Launching mstsc to server: %1 default port").arg(server);
        } else {
            link.parameters = QStringLiteral("/v:%1:%2").arg(server).arg(url.port());
            link.logLine = QStringLiteral("Launching mstsc to server: %1 port %2").arg(server).arg(url.port());
        }
        return link;
    }
    if (scheme == "https" || scheme == "mailto") {
        link.kind = Kind::Open;
        return link;
    }
    return refuse(text);
}
