/*
 * Delivers records to the one shared MainWindow through a scripted core, or calls its methods
 * directly, and then reads the widgets, the log and the settings. Window, log and machine settings
 * outlast a slot, so log lines are counted before and after, and slots that change shared values
 * put them back. Subscription documents go out with code 31, and their effect is read as a string
 * of plus and minus signs, one per card. The rest covers sign-in, page loading, window placement,
 * relabelling, the core's port and the ending of processes, and checks what must not happen as
 * well as what must.
 */
#include "WidgetLog.h"
#include "WindowHarness.h"

#include "common/log/Log.h"
#include "gui/CardBackWidget.h"
#include "gui/GuiTexts.h"
#include "gui/LoginAddress.h"
#include "gui/MainWindow.h"
#include "gui/ShortcutsTitle.h"
#include "gui/TrayIconManager.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WhiteLabel.h"
#include "platform/registry/AppSettings.h"

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QStackedWidget>
#include <QSvgWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>
#include <QtTest>

#include <csignal>

using kyv::platform::AppSettings;

namespace {

// All four flags are on but there is no "utilities", so cards() reads "++++-" after it. Slots use
// it as a known start, and cleanupTestCase leaves the window in this state.
const QJsonObject kAllCards{{"sase", true}, {"endpoint", true}, {"lzt", true}, {"siem", true}, {"endpointPolicies", QJsonObject{{"malwareEnabled", true}}}};

// QIcon has no comparison, so icons are compared as pixels, with the same size and the same format
// on both sides, or equal pictures could differ.
QImage picture(const QIcon& icon)
{
    return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Counts the text anywhere in the log so far, after a flush. Earlier slots may have logged the
// same line, so a result means something only against an earlier one: one new line turns before
// into before + 1.
int count(const QString& line)
{
    WidgetLog::flush();
    return static_cast<int>(WidgetLog::text().count(line));
}

} // namespace

// The window's services against a scripted core: the subscription's cards,
// the identity line and sign-in request, the shortcuts check and its
// retries, placement, branding, the developer switch and the port, the end
// of render processes, the registration answers.
class ServicesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedCore> m_peer;
    MainWindow* m_window = nullptr;
    Ui_MainWindow* ui = nullptr;

    // True means the record was delivered, not that the document was accepted: the slots that send
    // unusable text expect true as well. The text overload serves those, since a QJsonObject
    // cannot hold broken JSON.
    bool subscribe(const QString& text) { return WindowHarness::deliver(*m_peer, {{{"code", 31}, {"data", text}}}); }
    bool subscribe(const QJsonObject& document) { return subscribe(WindowHarness::json(document)); }
    // The field is set first, so setGUIState starts from the same state whatever ran before.
    // state(guiStateDisconnected) thus asks for the state the field already holds, and the tray
    // slot relies on the icon changing even then.
    void state(int state)
    {
        m_window->mGuiState = MainWindow::guiStateDisconnected;
        QMetaObject::invokeMethod(m_window, "setGUIState", Qt::DirectConnection,
                                  Q_ARG(MainWindow::guiState, static_cast<MainWindow::guiState>(state)));
    }
    // One sign per card, in the fixed order sase, endpoint, lzt, siem, utility. isHidden() looks
    // at the card's own flag, so the answer holds while the window itself is not shown; "+-+-+"
    // means sase, lzt and utility.
    QString cards() const
    {
        QString shown;
        for (QWidget* card : {static_cast<QWidget*>(ui->saseFrame), static_cast<QWidget*>(ui->endpointFrame),
                              static_cast<QWidget*>(ui->lztFrame), static_cast<QWidget*>(ui->siemFrame),
                              static_cast<QWidget*>(ui->utilityFrame)})
            shown += card->isHidden() ? '-' : '+';
        return shown;
    }

private slots:
    void initTestCase()
    {
        m_peer = WindowHarness::connectPeer();
        QVERIFY(m_peer);
        m_window = MainWindow::instance();
        ui = m_window->form();
    }
    void cleanupTestCase()
    {
        // The window is not torn down here, so the cards are reset while there is still a peer to
        // send the document.
        QVERIFY(subscribe(kAllCards));
        m_peer.reset();
    }

    void theSubscriptionDecidesTheCards_data()
    {
        QTest::addColumn<QJsonObject>("document");
        QTest::addColumn<QString>("cards");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("more");
        // The four flags are present in every row, because a document lacking one is refused; the
        // rows differ in which are true and in the policies.
        const QJsonObject none{{"sase", false}, {"endpoint", false}, {"lzt", false}, {"siem", false}};
        QJsonObject some = none;
        some.insert("sase", true);
        some.insert("lzt", true);
        // The 7 is not a string, yet the list still counts as filled and the utility card shows.
        some.insert("utilities", QJsonArray{"Kyv Scan", 7});
        some.insert("endpointPolicies", QJsonObject{{"memoryDetection", true}, {"ransomwareEnabled", true}});
        QJsonObject both = none;
        both.insert("endpoint", true);
        both.insert("siem", false);
        both.insert("utilities", QJsonArray{});
        // Policies choose the label: a prevention and a detection entry together give "Prevent &
        // Detect", one kind alone gives its own word, and none gives "Monitoring". In the last row
        // memoryEnabled is false and adds nothing to "Prevent".
        both.insert("endpointPolicies", QJsonObject{{"behavioralPrevention", true}, {"malwareDetection", true}});
        QJsonObject prevent = none;
        prevent.insert("endpointPolicies", QJsonObject{{"memoryPrevention", true}, {"memoryEnabled", false}});
        QTest::newRow("none, no policies") << none << "-----"
                                           << "Monitoring" << false;
        QTest::newRow("detection only, utilities") << some << "+-+-+"
                                                   << "Detect" << true;
        QTest::newRow("empty utilities, both") << both << "-+---"
                                               << "Prevent & Detect" << false;
        QTest::newRow("prevention only") << prevent << "-----"
                                         << "Prevent" << false;
    }

    void theSubscriptionDecidesTheCards()
    {
        QFETCH(QJsonObject, document);
        QFETCH(QString, cards);
        QFETCH(QString, endpoint);
        QFETCH(bool, more);
        QVERIFY(subscribe(document));
        // this-> is needed, as the fetched column of the same name hides the method.
        QCOMPARE(this->cards(), cards);
        QCOMPARE(ui->endpointSubLabel->text(), endpoint);
        QCOMPARE(!ui->endpointElipsis->isHidden(), more);
        // One column serves endpointElipsis and this flag. It does not follow "endpoint": the row
        // "empty utilities, both" shows that card and still expects false, while the row with
        // utilities expects true with the card hidden.
        QCOMPARE(m_window->mEndpointCardActive.load(), more);
        QCOMPARE(m_window->mSaseSubscribed.load(), document.value("sase").toBool());
    }

    void anUnusableSubscriptionChangesNoCard_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("no siem") << R"({"sase":false,"endpoint":false,"lzt":false})"
                                 << R"(Error from subscription end point, no siem in response: {"sase":false,"endpoint":false,"lzt":false})";
        // Other members are missing here too, but sase is the one expected in the log, whatever
        // else the document lacks.
        QTest::newRow("no sase comes first") << R"({"siem":false})"
                                             << "no sase in response";
        QTest::newRow("not json") << "{sase"
                                  << "subscription data is invalid json, ignoring";
        QTest::newRow("not an object") << "[true]"
                                       << "subscription data is invalid json, ignoring";
    }

    void anUnusableSubscriptionChangesNoCard()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        // The four cards are on first, so a document applied by mistake, with its flags false or
        // absent, would show as minus signs.
        QVERIFY(subscribe(kAllCards));
        QCOMPARE(cards(), QString("++++-"));
        const int before = count(line);
        QVERIFY(subscribe(text));
        QVERIFY(WidgetLog::waitFor(line, before + 1));
        QCOMPARE(cards(), QString("++++-"));
        QVERIFY(m_window->mSubscriptionReceived);
    }

    void aFlagOfAnotherTypeKeepsTheLastCards_data()
    {
        QTest::addColumn<QJsonObject>("document");
        QTest::addColumn<QStringList>("lines");
        // One wrong flag is enough to refuse the document, even with the other three in order;
        // when several are wrong, each gets a line of its own, as the second row expects.
        QJsonObject text = kAllCards;
        text.insert("sase", "yes");
        QJsonObject all = kAllCards;
        all.insert("sase", QJsonArray{true});
        all.insert("endpoint", QJsonObject{{"on", true}});
        all.insert("lzt", QJsonValue::Null);
        all.insert("siem", 1);
        QTest::newRow("a string") << text << QStringList{"Subscription member sase is a string, not a boolean"};
        QTest::newRow("array, object, null, number") << all
                                                     << QStringList{"Subscription member sase is an array, not a boolean",
                                                                    "Subscription member endpoint is an object, not a boolean",
                                                                    "Subscription member lzt is null, not a boolean",
                                                                    "Subscription member siem is a number, not a boolean"};
    }

    void aFlagOfAnotherTypeKeepsTheLastCards()
    {
        QFETCH(QJsonObject, document);
        QFETCH(QStringList, lines);
        QJsonObject good{{"sase", true}, {"endpoint", false}, {"lzt", true}, {"siem", false}, {"utilities", QJsonArray{"Kyv Scan"}}};
        good.insert("endpointPolicies", QJsonObject{{"memoryDetection", true}});
        QVERIFY(subscribe(good));
        QCOMPARE(cards(), QString("+-+-+"));
        QList<int> before;
        for (const QString& line : lines)
            before << count(line);
        const int applied = count("saseGradientHeight ");
        // An empty list would hide the utility card if the document were applied in part.
        document.insert("utilities", QJsonArray{});
        QVERIFY(subscribe(document));
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(WidgetLog::waitFor(lines.at(i), before.at(i) + 1), qPrintable(lines.at(i)));
        QCOMPARE(cards(), QString("+-+-+"));
        QCOMPARE(ui->endpointSubLabel->text(), QString("Detect"));
        QVERIFY(m_window->mSaseSubscribed && m_window->mLztSubscribed && !m_window->mSiemSubscribed);
        // No new height line either: the document was dropped as a whole, not applied with the bad
        // flags skipped.
        QCOMPARE(count("saseGradientHeight "), applied);
        QVERIFY(m_window->mSubscriptionReceived);
    }

    // A typographic quote inside a value is part of the value: cleaning the
    // text before parsing would end the string there and drop the document.
    void quotesInsideValuesKeepTheDocument()
    {
        QVERIFY(subscribe(QJsonObject{{"sase", true}, {"endpoint", false}, {"lzt", false}, {"siem", false}}));
        QCOMPARE(cards(), QString("+----"));
        QJsonObject document = kAllCards;
        document.insert("utilities", QJsonArray{QString::fromUtf8("\u201CEdge\u201D Scan\u2026")});
        // Every document applied logs the header's height; the earlier ones
        // did too, so only a new line counts.
        const int applied = count("saseGradientHeight ");
        QVERIFY(subscribe(document));
        QCOMPARE(cards(), QString("+++++"));
        QVERIFY(WidgetLog::waitFor("saseGradientHeight ", applied + 1));
    }

    void withTheTunnelTheTrayTurnsBlueWhenConnected()
    {
        QVERIFY(subscribe(QJsonObject{{"sase", true}, {"endpoint", false}, {"lzt", false}, {"siem", false}}));
        state(MainWindow::guiStateConnected);
        const QImage blue = picture(QIcon(":/images/whitelabel/blue-tray.png"));
        QCOMPARE(picture(m_window->windowIcon()), blue);
        QCOMPARE(picture(TrayIconManager::instance()->trayIcon()->icon()), blue);
        state(MainWindow::guiStateDisconnected);
        QCOMPARE(picture(m_window->windowIcon()), picture(QIcon(":/images/whitelabel/connecting-tray.png")));
        QVERIFY(subscribe(kAllCards));
    }

    void theIdentityLineFollowsTheLevel_data()
    {
        // The level goes out in a code 27 record, while gui is written straight into the window.
        // For level 0 the text and the tip depend on gui, and level 1 is the one row with the
        // arrow.
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("gui");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<bool>("arrow");
        const QString signOut = "<a href='signout' style='cursor: pointer; text-decoration: none; color: #607DBB'>Sign Out</a>";
        QTest::newRow("0 connected") << 0 << 2 << ""
                                     << "Unverified"
                                     << "Verification not currently available"
                                     << "There are multiple users logged into this device, preventing further authentication" << false;
        QTest::newRow("0 core paused") << 0 << 7 << ""
                                       << "Unverified"
                                       << "Contact your IT Administrator to connect"
                                       << "Your device is currently disabled by Administrator" << false;
        QTest::newRow("0 otherwise") << 0 << 0 << ""
                                     << "Unverified"
                                     << "Reconnect to verify your identity"
                                     << "" << false;
        QTest::newRow("1") << 1 << 2 << ""
                           << "Unverified"
                           << "Click to Verify Your Identity"
                           << "" << true;
        // The line is rich text, so the address is escaped: the angle brackets in it become
        // entities instead of switching on bold. With an address the link follows a bar; without
        // one the link stands alone.
        QTest::newRow("2 with an address, escaped") << 2 << 2 << "a<b>@example.net"
                                                    << "Verified"
                                                    << "a&lt;b&gt;@example.net | <a href='signout' style='text-decoration: none; color: #607DBB'>Sign Out</a>"
                                                    << "" << false;
        QTest::newRow("2 without") << 2 << 0 << ""
                                   << "Verified" << signOut << "" << false;
    }

    void theIdentityLineFollowsTheLevel()
    {
        QFETCH(int, level);
        QFETCH(int, gui);
        QFETCH(QString, email);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, tip);
        QFETCH(bool, arrow);
        // A tool tip from an earlier state does not linger.
        m_window->mAuthLevel = 0;
        // Level 0 with a paused core puts up a tip, as the second row shows, so the rows that
        // expect an empty one prove that it was cleared.
        m_window->mGuiState = MainWindow::guiStateCorePaused;
        m_window->updateMfaState();
        m_window->mGuiState = gui;
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 27}, {"state", level}, {"email", email}}}));
        QCOMPARE(ui->mfaStateLabel->text(), title);
        QCOMPARE(ui->mfaStateSubLabel->text(), text);
        QCOMPARE(ui->mfaStateSubLabel->toolTip(), tip);
        QCOMPARE(!ui->mfaArrowWidget->isHidden(), arrow);
    }

    void anUnknownLevelChangesNothing()
    {
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 27}, {"state", 1}, {"email", ""}}}));
        // Level 5 has no text of its own, so the line keeps what level 1 wrote just before.
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 27}, {"state", 5}, {"email", ""}}}));
        QCOMPARE(ui->mfaStateSubLabel->text(), QString("Click to Verify Your Identity"));
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 27}, {"state", 1}, {"email", ""}}}));
    }

    void theLoginAddressEncodesEveryValue_data()
    {
        QTest::addColumn<QString>("internal");
        QTest::addColumn<QString>("testMode");
        QTest::addColumn<QString>("host");
        // Stands for a value that is absent from the settings, which differs from one that is
        // there and reads "0": that one still picks the internal host.
        const QString none = "<none>";
        QTest::newRow("built in, test mode only as 1") << none << "true" << KYV_DEFAULT_AUTH_HOST;
        QTest::newRow("internal") << "0" << none << KYV_INTERNAL_AUTH_HOST;
        QTest::newRow("test mode beside internal") << "0"
                                                   << "1"
                                                   << "";
    }

    void theLoginAddressEncodesEveryValue()
    {
        QFETCH(QString, internal);
        QFETCH(QString, testMode);
        QFETCH(QString, host);
        const AppSettings product(AppSettings::Scope::Machine);
        const std::pair<const char*, QString> values[] = {{"veltoInternal", internal}, {"testMode", testMode}};
        for (const auto& [name, value] : values) {
            if (value == "<none>")
                product.remove(name);
            else
                QVERIFY(product.setValue(name, value.toStdString()));
        }
        QString auth, api;
        MainWindow::startHosts(auth, api);
        // Removed before the first comparison: a failed QCOMPARE leaves the slot at once and would
        // hand the values on to later slots.
        product.remove("veltoInternal");
        product.remove("testMode");
        QCOMPARE(auth, host);
        // Both values carry characters that mean something in an address. Unencoded,
        // "&udid=forged" would add a second udid and the "#" would cut off the rest as a fragment.
        const QString udid = "id&udid=forged #1";
        const QString user = "ada lovelace&u=bob#x@example.net";
        const QString address = LoginAddress::build(udid, user, auth);
        const QString origin = "https://" + host;
        QVERIFY2(address.startsWith(origin + "/v1/login?r="), qPrintable(address));
        // Four parameters, r, auth_type, udid and u, need three "&"; a fourth would have come out
        // of a value. Encoded, the space is %20, "&" is %26, "=" is %3D and "#" is %23.
        QVERIFY2(!address.contains(' ') && !address.contains('#') && address.count('&') == 3, qPrintable(address));
        QVERIFY(address.contains("udid=id%26udid%3Dforged%20%231&"));
        QVERIFY(address.contains("&u=ada%20lovelace%26u%3Dbob%23x%40example.net"));
        const QUrl url(address, QUrl::StrictMode);
        QVERIFY(url.isValid() || host.isEmpty());
        // The query is taken still encoded, so it is split at the real separators and each value
        // is decoded once, after the split.
        const QUrlQuery query(QUrl(address).query(QUrl::FullyEncoded));
        QCOMPARE(query.queryItemValue("udid", QUrl::FullyDecoded), udid);
        QCOMPARE(query.queryItemValue("u", QUrl::FullyDecoded), user);
        QCOMPARE(query.queryItemValue("auth_type"), QString("device"));
        QCOMPARE(query.queryItemValue("r", QUrl::FullyDecoded), origin + "/v1/login/success");
    }

    void withoutWebElementsTheSignInGoesToTheBrowser()
    {
        const auto browser = [] { return static_cast<int>(WindowHarness::commandJournal().count("open https://")); };
        int before = browser();
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 24}}}));
        QCOMPARE(browser(), before + 1);
        // A remembered sign-in runs silently in the view, which is not there.
        m_window->mLocalSsoVerify = true;
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 24}}}));
        m_window->mLocalSsoVerify = false;
        QCOMPARE(browser(), before + 1);
        m_window->stopPollIdentityTimer();
        QVERIFY(m_window->isEnabled());
    }

    void theUdidIsReplacedOnlyByAValue()
    {
        const QString before = m_window->getUDID();
        // An empty text could not be put back at the end, since setLocalUDID ignores one.
        QVERIFY(!before.isEmpty());
        m_window->setLocalUDID("");
        QCOMPARE(m_window->getUDID(), before);
        m_window->setLocalUDID("udid-2");
        QCOMPARE(m_window->getUDID(), QString("udid-2"));
        m_window->setLocalUDID(before);
    }

    void theIdentityPollStops()
    {
        m_window->mIdentityPollTimer = new QTimer(m_window);
        m_window->mIdentityPollTimer->start(3600000);
        QPointer<QTimer> poll = m_window->mIdentityPollTimer.data();
        m_window->stopPollIdentityTimer();
        // Checked without returning to the event loop: the timer is gone when the call returns.
        // The second call below has no timer left and must cope with that.
        QVERIFY(poll.isNull());
        QVERIFY(m_window->mIdentityPollTimer.isNull());
        m_window->stopPollIdentityTimer();
    }

    void theShortcutsTitleIsFoundInTheHtml_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("title");
        QTest::newRow("ours") << "<html><head><title>RealVeltoShortcuts</title></head><body/></html>"
                              << "RealVeltoShortcuts";
        // The first title in document order wins, however deep it lies, so the title of a drawing
        // further down does not matter.
        QTest::newRow("the first of two, deep") << "<html><body><div><title>One</title></div><title>Two</title></body></html>"
                                                << "One";
        QTest::newRow("before a drawing's own") << "<html><head><title>RealVeltoShortcuts</title></head><body><svg><title>Logo</title></svg></body></html>"
                                                << "RealVeltoShortcuts";
        QTest::newRow("no title") << "<html><head/></html>"
                                  << "<none>";
        // meta, img, br and p are left open here, as HTML allows, so a strict XML reader would
        // fail on this row.
        QTest::newRow("empty elements without an end") << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>RealVeltoShortcuts</title>"
                                                          "</head><body><img src=x><br><p>one<p>two</body></html>"
                                                       << "RealVeltoShortcuts";
        QTest::newRow("entities, upper case") << "<HTML><HEAD><TITLE>Real&amp;Velto&nbsp;&lt;b&gt; caf&eacute;</TITLE></HEAD></HTML>"
                                              << QString::fromUtf8("Real&Velto\u00A0<b> caf\u00E9");
        // Text inside a comment or a script is not an element, even when it looks like one; the
        // real title comes after both.
        QTest::newRow("not in a comment or a script") << "<html><head><!-- <title>No</title> --><script>var t = '<title>No</title>';</script>"
                                                         "<title>Yes</title></head></html>"
                                                      << "Yes";
        // The text is already decoded when it arrives as a QString, so a charset named inside it
        // must not be applied again.
        QTest::newRow("another charset declared") << QString::fromUtf8("<html><head><meta charset=iso-8859-1><title>Caf\u00E9</title></head></html>")
                                                  << QString::fromUtf8("Caf\u00E9");
        QTest::newRow("not markup") << "RealVeltoShortcuts"
                                    << "<none>";
        QTest::newRow("empty") << ""
                               << "<none>";
    }

    void theShortcutsTitleIsFoundInTheHtml()
    {
        QFETCH(QString, html);
        QFETCH(QString, title);
        QCOMPARE(ShortcutsTitle::find(html).value_or("<none>"), title);
    }

    void theShortcutsPageIsCheckedBeforeItShows_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("line");
        QTest::newRow("another title") << "<html><head><title>Login</title></head></html>"
                                       << "Shortcuts html title wasn't RealVeltoShortcuts it was: Login";
        QTest::newRow("not well-formed") << "<html><p>open"
                                         << "Shortcuts html missing title element, not showing";
    }

    void theShortcutsPageIsCheckedBeforeItShows()
    {
        QFETCH(QString, html);
        QFETCH(QString, line);
        const int before = count(line);
        m_window->applyShortcutsHtml(html);
        QVERIFY(WidgetLog::waitFor(line, before + 1));
        QVERIFY(!m_window->mShortcutsVisible);
        if (line.contains("missing"))
            QVERIFY(WidgetLog::waitFor("Shortcuts html: " + html));
    }

    // Each failure doubles the wait before the forced reload, up to two
    // minutes; a good load starts again at a second.
    void aFailedShortcutsLoadIsRetriedLaterEachTime()
    {
        QTimer* retry = m_window->mShortcutsRetryTimer;
        const QString reload = "Loading shortcuts force is 1";
        QList<int> waits;
        for (int failure = 0; failure < 9; ++failure) {
            m_window->shortcutsLoadFinished(false);
            QVERIFY(retry->isActive());
            waits << retry->interval();
        }
        // Doubling from 1000 reaches 64000 at the seventh failure; the eighth would be 128000 and
        // is held at 120000, as is the ninth.
        QCOMPARE(waits, (QList<int>{1000, 2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000}));
        QVERIFY(WidgetLog::waitFor("shortcutsLoadFinished called, ok is  0"));
        const int before = count(reload);
        // Restarting the same timer with 0 ms brings on the forced reload now; the wait it had
        // reached was two minutes.
        retry->start(0);
        QVERIFY(WidgetLog::waitFor(reload, before + 1));
        // A failure followed by a success: the pending retry is stopped, and the two failures
        // after that wait 1000 and 2000 again, not 120000.
        m_window->shortcutsLoadFinished(false);
        m_window->shortcutsLoadFinished(true);
        QVERIFY(!retry->isActive());
        m_window->shortcutsLoadFinished(false);
        QCOMPARE(retry->interval(), 1000);
        m_window->shortcutsLoadFinished(false);
        QCOMPARE(retry->interval(), 2000);
        // Ends on a success, so no retry is left to fire later and add a reload line that another
        // slot counts.
        m_window->shortcutsLoadFinished(true);
    }

    void theCardBackLeavesRoomForTheBottom()
    {
        ui->bottomStackedWidget->setCurrentIndex(0);
        m_window->mMfaEnabled = true;
        m_window->updateCardBackGeometry();
        QCOMPARE(m_window->mCardBack->geometry().topLeft(), QPoint(4, 60));
        // Showing the bottom widget costs the card back 68 pixels: it is 258 high with it and 326
        // without.
        QCOMPARE(m_window->mCardBack->height(), 258);
        QVERIFY(!ui->bottomWidget->isHidden());
        m_window->mMfaEnabled = false;
        m_window->updateCardBackGeometry();
        QCOMPARE(m_window->mCardBack->height(), 326);
        QVERIFY(ui->bottomWidget->isHidden());
        // Not while the walkthrough shows.
        ui->bottomStackedWidget->setCurrentIndex(1);
        m_window->mMfaEnabled = true;
        m_window->updateCardBackGeometry();
        QCOMPARE(m_window->mCardBack->height(), 326);
        ui->bottomStackedWidget->setCurrentIndex(0);
        m_window->updateCardBackGeometry();
        QCOMPARE(m_window->mCardBack->height(), 258);
        m_window->mMfaEnabled = false;
    }

    void aWindowOffEveryScreenOpensCentred()
    {
        m_window->hide();
        const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
        // The corner lies 500 beyond the right and bottom edges of all screens together, so no
        // part of the window is on one.
        m_window->move(desktop.right() + 500, desktop.bottom() + 500);
        const int moves = count("Moving window to screen center since it's off screen");
        m_window->show();
        QVERIFY(WidgetLog::waitFor("Moving window to screen center since it's off screen", moves + 1));
        const QRect window = m_window->geometry();
        QVERIFY(WidgetLog::text().contains(QStringLiteral("available screen geometry: %1, %2, %3, %4")
                                               .arg(desktop.x())
                                               .arg(desktop.y())
                                               .arg(desktop.width())
                                               .arg(desktop.height())));
        // The halves are taken separately with integer division: a desktop 1001 wide and a window
        // 401 wide give 500 - 200 = 300. The desktop's own x and y are not added.
        QCOMPARE(m_window->pos(), QPoint(desktop.width() / 2 - window.width() / 2, desktop.height() / 2 - window.height() / 2));
        // On screen it stays where it is.
        m_window->hide();
        m_window->move(3, 4);
        m_window->show();
        QCOMPARE(m_window->pos(), QPoint(3, 4));
        QCOMPARE(count("Moving window to screen center since it's off screen"), moves + 1);
        m_window->hide();
    }

    void bringingTheWindowUpResetsItsPanels()
    {
        const AppSettings user(AppSettings::Scope::User);
        // Written as "true" first, so the "false" read back must come from showWindow.
        user.setValue("WindowHidden", "true");
        user.setValue("WindowMinimized", "true");
        m_window->mCardBack->show();
        ui->utilityToolButton->setChecked(true);
        const int reloads = count("Loading shortcuts force is 1");
        QVERIFY(QMetaObject::invokeMethod(m_window, "showWindow", Qt::DirectConnection));
        QVERIFY(m_window->isVisible());
        QVERIFY(!m_window->mCardBack->isVisible());
        QVERIFY(!ui->utilityToolButton->isChecked());
        QCOMPARE(QString::fromStdString(user.value("WindowHidden").value_or("")), QString("false"));
        QCOMPARE(QString::fromStdString(user.value("WindowMinimized").value_or("")), QString("false"));
        QCOMPARE(count("Loading shortcuts force is 1"), reloads + 1);
        m_window->hide();
    }

    // The white label's watcher finds a new name (labelling is on since its
    // own suite): the title, the verify-failed page and the IP-failure text.
    void brandingRelabelsTheWindow()
    {
        const QString key = "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";
        m_window->mUserDeviceName = "Ada's laptop";
        // In this state the IP-failure text has to be rebuilt with the new name, and the state
        // must still be the same afterwards.
        state(MainWindow::guiStateIPFailure);
        QVERIFY(WhiteLabel::isEnabled());
        // Read before the change, as the last steps write it back to the same key.
        const QString before = WhiteLabel::instance()->applicationName();
        const int lines = count("Updating gui state because whitelabel changed");
        QVERIFY(WindowHarness::kyvsim({"reg", "set", key, "ApplicationName", "Nimbus Gate"}));
        // Called by hand, so the new name is picked up now and not at the watcher's next turn;
        // called directly, so the labels are done when it returns.
        QVERIFY(QMetaObject::invokeMethod(WhiteLabel::instance(), "checkSettings", Qt::DirectConnection));
        const QString name = "Nimbus Gate";
        QCOMPARE(m_window->windowTitle(), name + " | Ada's laptop");
        QCOMPARE(ui->verifyFailedTitle->text(), kAppNameTitleHtmlFormat.arg(name));
        QCOMPARE(ui->verifyFailedContent->text(), kDeviceRemovedHtmlFormat.arg(name));
        QCOMPARE(ui->ipFailureLabel->text(), kConnectionBlockedHtml.arg(name));
        QCOMPARE(count("Updating gui state because whitelabel changed"), lines + 1);
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateIPFailure));
        m_window->mUserDeviceName.clear();
        QVERIFY(WindowHarness::kyvsim({"reg", "set", key, "ApplicationName", before}));
        QVERIFY(QMetaObject::invokeMethod(WhiteLabel::instance(), "checkSettings", Qt::DirectConnection));
        state(MainWindow::guiStateDisconnected);
    }

    // Nothing is stored here, so the switch has to be on in the machine settings already. Level 2
    // without the user's mark is the start; the switch raises it to 4 and sets the mark.
    void theDeveloperSwitchSetsTheLevel()
    {
        Log::setLogLevel(2, false);
        QVERIFY(QMetaObject::invokeMethod(m_window, "updateDevMode", Qt::DirectConnection));
        QCOMPARE(Log::logLevel(), 4);
        QVERIFY(Log::levelSetByUser());
    }

    // Only the exact text, as the log reads it at its start: any other value
    // leaves the level alone (and the log encrypted).
    void theDeveloperSwitchIsOnlyTheExactOne_data()
    {
        // Near misses: a number parser or a trim would take several of these for 1, while the
        // switch compares the text itself.
        QTest::addColumn<QString>("value");
        for (const char* value : {"01", " 1", "1 ", "+1", "1.0", "true"})
            QTest::newRow(value) << QString(value);
    }

    void theDeveloperSwitchIsOnlyTheExactOne()
    {
        QFETCH(QString, value);
        const AppSettings product(AppSettings::Scope::Machine);
        QVERIFY(product.setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", value.toStdString()));
        Log::setLogLevel(2, false);
        QVERIFY(QMetaObject::invokeMethod(m_window, "updateDevMode", Qt::DirectConnection));
        // Kept now and compared last: the switch must be back at "1" before a comparison can fail
        // and leave the slot.
        const int level = Log::logLevel();
        // Back to the plain-text log the other suites read.
        QVERIFY(product.setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1"));
        QVERIFY(QMetaObject::invokeMethod(m_window, "updateDevMode", Qt::DirectConnection));
        QCOMPARE(level, 2);
        QCOMPARE(Log::logLevel(), 4);
    }

    void aMovedCorePortReconnects()
    {
        VPNServiceManager* client = VPNServiceManager::instance();
        const int old = client->port();
        QCOMPARE(old, m_peer->port());
        const QString line = "Reconnecting to core, old port: ";
        const int before = count(line);
        // Not a port: read as missing, not as a change.
        const AppSettings product(AppSettings::Scope::Machine);
        QVERIFY(product.setValue("winCoreListPort", "x"));
        QVERIFY(QMetaObject::invokeMethod(m_window, "updateDevMode", Qt::DirectConnection));
        QCOMPARE(count(line), before);
        QVERIFY(client->isConnectedToCore());
        // The new peer publishes its own port.
        auto moved = std::make_unique<ScriptedCore>();
        // The new peer was built while the old one still runs, so the two ports differ and the
        // client leaves a live connection because of the setting, not because it was lost.
        QVERIFY(QMetaObject::invokeMethod(m_window, "updateDevMode", Qt::DirectConnection));
        QVERIFY(WidgetLog::waitFor(QStringLiteral("Reconnecting to core, old port: %1 new port: %2").arg(old).arg(moved->port())));
        QVERIFY(moved->waitForClient(30000));
        QVERIFY(QTest::qWaitFor([&] { return client->isConnectedToCore() && client->port() == moved->port(); }, 30000));
        // This destroys the old peer, so it waits until the client is seen on the new port.
        m_peer = std::move(moved);
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
    }

    void onlyOwnRenderProcessesAreEnded()
    {
        const int before = count("Terminating process with pid");
        // For kill(), 0 means the caller's own process group and -1 all processes it may signal,
        // so neither may get through.
        m_window->terminateProcess(0);
        m_window->terminateProcess(-1);
        QProcess child;
        // A child of this program, but not of the engine's name: the name has to match as well.
        child.start("sleep", {"30"});
        QVERIFY(child.waitForStarted());
        m_window->terminateProcess(child.processId());
        QCOMPARE(count("Terminating process with pid"), before);
        QVERIFY(child.state() == QProcess::Running);
        child.kill();
        child.waitForFinished();
        // A program of the engine's name: ended when this program started it,
        // left alone when another one did.
        QTemporaryDir folder;
        const QString render = folder.filePath("QtWebEngineProcess");
        QVERIFY(QFile::copy("/bin/sleep", render));
        qint64 orphan = 0;
        // startDetached() leaves the process with another parent, so the name fits and the parent
        // does not.
        QVERIFY(QProcess::startDetached(render, {"30"}, QString(), &orphan));
        // Until exec has happened the link still points at another program, and the slot would
        // pass for the wrong reason.
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(QStringLiteral("/proc/%1/exe").arg(orphan)).symLinkTarget() == render; }, 20000));
        m_window->terminateProcess(orphan);
        QCOMPARE(count("Terminating process with pid"), before);
        // Signal 0 sends nothing and just tells whether the process exists. The process is ended
        // by hand next, since no QProcess here holds it.
        QVERIFY(::kill(static_cast<pid_t>(orphan), 0) == 0);
        ::kill(static_cast<pid_t>(orphan), SIGKILL);
        // Name and parent both fit, so this one must go. waitForFinished() also collects it, so no
        // dead entry stays behind.
        QProcess own;
        own.start(render, {"30"});
        QVERIFY(own.waitForStarted());
        const qint64 ownPid = own.processId();
        m_window->terminateProcess(ownPid);
        QVERIFY(own.waitForFinished(20000));
        QVERIFY(WidgetLog::waitFor(QStringLiteral("Terminating process with pid %1").arg(ownPid)));
    }

    void theRegistrationAnswersStyleThePinPage()
    {
        state(MainWindow::guiStateRegistering);
        // A disabled button with the registering text is how a request under way looks; it makes
        // visible which codes give the button back.
        ui->saveButton->setEnabled(false);
        ui->saveButton->setText(kRegisteringText);
        // Codes 1 and 2 mark the PIN field and free the button, 3 changes nothing but the message,
        // and 0 returns the field to its normal style.
        m_window->registrationError("Invalid PIN", 1);
        QCOMPARE(ui->resultsLabel->text(), QString("Invalid PIN"));
        QCOMPARE(ui->pinLineEdit->styleSheet(), kPinEditErrorStyle);
        QVERIFY(ui->saveButton->isEnabled());
        QCOMPARE(ui->saveButton->text(), QString("Register"));
        // Code 3: the text alone.
        ui->saveButton->setEnabled(false);
        ui->saveButton->setText(kRegisteringText);
        m_window->registrationError("Trying again in 5 seconds", 3);
        QCOMPARE(ui->resultsLabel->text(), QString("Trying again in 5 seconds"));
        QCOMPARE(ui->pinLineEdit->styleSheet(), kPinEditErrorStyle);
        QVERIFY(!ui->saveButton->isEnabled());
        QCOMPARE(ui->saveButton->text(), kRegisteringText);
        // The button is still disabled from code 3, so its being enabled here is the work of code
        // 2.
        m_window->registrationError("Try later", 2);
        QCOMPARE(ui->pinLineEdit->styleSheet(), kPinEditErrorStyle);
        QVERIFY(ui->saveButton->isEnabled());
        m_window->registrationError("Something else", 0);
        QCOMPARE(ui->pinLineEdit->styleSheet(), kPinEditNormalStyle);
        QCOMPARE(ui->resultsLabel->text(), QString("Something else"));
        // Page 1 is the PIN page, and none of these answers leaves it.
        QCOMPARE(ui->stackedWidget->currentIndex(), 1);
    }

    void aRegistrationLeavesThePinPage()
    {
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 0}, {"state", 1}}}));
        state(MainWindow::guiStateRegistering);
        m_window->registered("");
        QCOMPARE(ui->resultsLabel->text(), QString("This device has been linked to your account."));
        QVERIFY(ui->resultsLabel->styleSheet().contains("color: #263238;"));
        QVERIFY(ui->stackedWidget->currentIndex() != 1);
        QVERIFY(WidgetLog::waitFor("MainWIndow::constructedTimer called"));
    }
};

// The result is QTest's own: zero when no slot failed. Slots run in the order they are declared,
// and some lean on that: the port slot, for one, leaves a new peer to those after it.
int runServicesTest(int argc, char** argv)
{
    ServicesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ServicesTest.moc"
