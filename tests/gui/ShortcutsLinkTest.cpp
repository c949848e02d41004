/*
 * Checks two pure decisions about the shortcuts page with tables of addresses. The first turns a
 * clicked link into a kind, a program and its parameters; the second says whether a request may
 * carry the token, given its address and the configured API host. Nothing is started and no
 * request is sent, so a new rule needs only a new row.
 */
#include "gui/KYVShortcutsRequestInterceptor.h"
#include "gui/ShortcutsLink.h"

#include <QtTest>

// What a click on a shortcuts link may start, and which requests carry the
// bearer token: the page is the back end's, the programs are this machine's.
class ShortcutsLinkTest : public QObject {
    Q_OBJECT

private slots:
    void aClickStartsOnlyWhatIsPlain_data()
    {
        // The kind travels as an int, which spares the enum a registration as a metatype. Program
        // and parameters are filled only in the rows that start a program.
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("parameters");
        const int more = int(ShortcutsLink::Kind::ShowMore);
        const int start = int(ShortcutsLink::Kind::Program);
        const int open = int(ShortcutsLink::Kind::Open);
        const int refuse = int(ShortcutsLink::Kind::Refuse);
        QTest::newRow("show more in the query") << "https://api.example/v2/agent/shortcuts/u?veltoShowMore=1" << more << ""
                                                << "";
        // The marker is looked for before the scheme counts: here it sits where the user name
        // would be, and the link must still not start ssh.
        QTest::newRow("show more wins over ssh") << "ssh://veltoShowMore@host" << more << ""
                                                 << "";
        // The expected parameters begin with a space for ssh but not for mstsc, and the comparison
        // is exact.
        QTest::newRow("ssh user host port") << "ssh://user@host.example:2222" << start << "ssh"
                                            << " user@host.example:2222";
        // The trailing slash is tolerated and passed on as it was written.
        QTest::newRow("ssh host only, trailing slash") << "ssh://10.0.0.5/" << start << "ssh"
                                                       << " 10.0.0.5/";
        // A user or host that begins with a dash would be read by ssh as an option, and
        // ProxyCommand names a command to run.
        QTest::newRow("ssh option as user") << "ssh://-oProxyCommand=x@h" << refuse << ""
                                            << "";
        QTest::newRow("ssh option as host") << "ssh://-oProxyCommand=x" << refuse << ""
                                            << "";
        // A space would split the host into two arguments, and the quote in the next row could
        // upset the quoting of the command line.
        QTest::newRow("ssh host with a space") << "ssh://user@ho st" << refuse << ""
                                               << "";
        QTest::newRow("ssh host with a quote") << "ssh://user@ho\"st" << refuse << ""
                                               << "";
        QTest::newRow("ssh query") << "ssh://user@host?x=1" << refuse << ""
                                   << "";
        QTest::newRow("ssh second scheme") << "ssh://user@host/ssh://other" << refuse << ""
                                           << "";
        // Ports run from 1 to 65535, so this row and the next sit just outside either end.
        QTest::newRow("ssh port 0") << "ssh://user@host:0" << refuse << ""
                                    << "";
        QTest::newRow("ssh port too big") << "ssh://user@host:65536" << refuse << ""
                                          << "";
        QTest::newRow("rdp default port") << "rdp://desk.example" << start << "mstsc"
                                          << "/v:desk.example";
        QTest::newRow("rdp port 3390") << "rdp://desk.example:3390" << start << "mstsc"
                                       << "/v:desk.example:3390";
        // The brackets have to survive into the parameter: without them the port could not be told
        // from the address's own colons.
        QTest::newRow("rdp IPv6") << "rdp://[fd00::5]:3390" << start << "mstsc"
                                  << "/v:[fd00::5]:3390";
        QTest::newRow("rdp port 0") << "rdp://desk.example:0" << refuse << ""
                                    << "";
        // Three slashes leave the host empty, so there is nothing to connect to.
        QTest::newRow("rdp no host") << "rdp:///x" << refuse << ""
                                     << "";
        // Among the rows, https and mailto are the schemes that are opened; plain http is refused
        // like file and custom handlers.
        QTest::newRow("https opens") << "https://portal.example/help" << open << ""
                                     << "";
        QTest::newRow("mailto opens") << "mailto:help@example.com" << open << ""
                                      << "";
        QTest::newRow("http refused") << "http://portal.example/" << refuse << ""
                                      << "";
        QTest::newRow("file refused") << "file:///C:/Windows/System32/calc.exe" << refuse << ""
                                      << "";
        QTest::newRow("other handler refused") << "ms-settings:privacy" << refuse << ""
                                               << "";
    }

    void aClickStartsOnlyWhatIsPlain()
    {
        QFETCH(QString, url);
        QFETCH(int, kind);
        QFETCH(QString, program);
        QFETCH(QString, parameters);
        const ShortcutsLink link = ShortcutsLink::decide(QUrl(url));
        QCOMPARE(int(link.kind), kind);
        QCOMPARE(link.program, program);
        QCOMPARE(link.parameters, parameters);
        // A refusal must also leave a log line with this beginning, so that a click without effect
        // can be explained.
        if (link.kind == ShortcutsLink::Kind::Refuse)
            QVERIFY(link.logLine.startsWith("Refused link in shortcuts"));
    }

    void theTokenGoesOnlyOverHttpsToTheApiHost_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("api");
        QTest::addColumn<bool>("carries");
        QTest::newRow("https to the host") << "https://api.example/v2/agent/shortcuts/u"
                                           << "api.example" << true;
        // Host names do not distinguish case, and QUrl lowers the host when it parses the address.
        QTest::newRow("case ignored") << "https://API.Example/x"
                                      << "api.example" << true;
        // Over plain http the token would travel unencrypted, so even the right host does not get
        // it.
        QTest::newRow("http to the host") << "http://api.example/x"
                                          << "api.example" << false;
        QTest::newRow("another host") << "https://cdn.example/x"
                                      << "api.example" << false;
        // Guards against comparing only the end of the name, which would accept this host.
        QTest::newRow("a host that ends alike") << "https://evilapi.example/x"
                                                << "api.example" << false;
        // An API host named without a port does not cover 8443. The next row names the port on
        // both sides and matches.
        QTest::newRow("another port") << "https://api.example:8443/x"
                                      << "api.example" << false;
        QTest::newRow("the named port") << "https://api.example:8443/x"
                                        << "api.example:8443" << true;
        // Both hosts are empty and so equal; the answer must be false all the same.
        QTest::newRow("no API host") << "https:///x"
                                     << "" << false;
    }

    void theTokenGoesOnlyOverHttpsToTheApiHost()
    {
        QFETCH(QString, url);
        QFETCH(QString, api);
        QFETCH(bool, carries);
        QCOMPARE(KYVShortcutsRequestInterceptor::carriesToken(QUrl(url), api), carries);
    }
};

int runShortcutsLinkTest(int argc, char** argv)
{
    ShortcutsLinkTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ShortcutsLinkTest.moc"
