/*
 * Delivers home documents to the window as records with code 5 and reads the effect from the
 * window, its panels and the tray menu. The documents start from base, which holds the members
 * that none may lack, and with adds or replaces others. The window outlives each test and keeps
 * what the last document set, so a test first delivers a known document and compares log counts
 * from before and after a step. Some checks read or set the window's members directly.
 */
#include "WidgetLog.h"
#include "WindowHarness.h"

#include "common/log/Log.h"
#include "gui/CardBackWidget.h"
#include "gui/ConfirmWidget.h"
#include "gui/MainWindow.h"
#include "gui/MenuWidget.h"
#include "gui/TrayIconManager.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WhiteLabel.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QToolButton>
#include <QtTest>

namespace {

// The log is written behind the caller, so it is flushed before counting. The text may hold the
// same line from earlier tests, which is why callers compare two counts instead of expecting a
// fixed one.
int count(const QString& line)
{
    WidgetLog::flush();
    return static_cast<int>(WidgetLog::text().count(line));
}

// The smallest document the window accepts: aBrokenDocumentChangesNothing takes away each of these
// three members in turn and expects a refusal.
QJsonObject base(const QString& device = "desk-7")
{
    return {{"userDeviceName", device}, {"shortcutsEnabled", 0}, {"cloudLocation", "Frankfurt"}};
}

// Works on its own copy, and insert replaces a key that is already there: with(base(),
// {{"cloudLocation", ""}}) has an empty location and no Frankfurt.
QJsonObject with(QJsonObject document, const QJsonObject& more)
{
    for (auto it = more.begin(); it != more.end(); ++it)
        document.insert(it.key(), it.value());
    return document;
}

} // namespace

// The home policy from a scripted core: what each member changes in the
// window, the card back, the panels and the tray, and what a broken
// document leaves alone.
class HomeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedCore> m_peer;
    // Belongs to MainWindow::instance, as does the form below; the suite deletes neither.
    MainWindow* m_window = nullptr;
    Ui_MainWindow* ui = nullptr;

    // The document travels as a string inside the record, so even text that is not JSON arrives in
    // a well-formed record and fails only where the window parses it.
    bool home(const QString& text) { return WindowHarness::deliver(*m_peer, {{{"code", 5}, {"data", text}}}); }
    bool home(const QJsonObject& document) { return home(WindowHarness::json(document)); }
    QString cardLabel(const char* name) const { return m_window->mCardBack->findChild<QLabel*>(name)->text(); }
    // Asks the exit question just to see which page it opens, then hides the panel again so that
    // it does not stay over the window for the next check.
    int confirmExitPage() const
    {
        m_window->mConfirm->confirmExit();
        const int page = m_window->mConfirm->findChild<QStackedWidget*>("stackedWidget")->currentIndex();
        m_window->mConfirm->hide();
        return page;
    }
    // Picks the fifth entry by position, so a change to the tray menu's order must be followed
    // here.
    QAction* trayExit() const { return TrayIconManager::instance()->menu()->actions().at(4); }

private slots:
    void initTestCase()
    {
        m_peer = WindowHarness::connectPeer();
        // When a check fails in initTestCase, Qt Test runs none of the tests, so they can use the
        // peer without testing it.
        QVERIFY(m_peer);
        m_window = MainWindow::instance();
        ui = m_window->form();
    }
    void cleanupTestCase()
    {
        // A document without disablePause keeps the last value, so the permission has to be given
        // back explicitly.
        QVERIFY(home(with(base(), {{"disablePause", 0}})));
        m_peer.reset();
    }

    void aBrokenDocumentChangesNothing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        // The broken documents carry another device name than desk-7. Had the window applied one
        // in part, the name or the title would show it.
        QJsonObject noName = base("other");
        noName.remove("userDeviceName");
        QJsonObject noShortcuts = base("other");
        noShortcuts.remove("shortcutsEnabled");
        QJsonObject noLocation = base("other");
        noLocation.remove("cloudLocation");
        QTest::newRow("not JSON") << "{\"userDeviceName\":"
                                  << "Home stats data is invalid json, ignoring";
        QTest::newRow("no device name") << WindowHarness::json(noName) << "no userDeviceName in response: ";
        QTest::newRow("no shortcuts") << WindowHarness::json(noShortcuts) << "no shortcutsEnabled in response: ";
        QTest::newRow("no location") << WindowHarness::json(noLocation) << "no cloudLocation in response: ";
    }

    void aBrokenDocumentChangesNothing()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QVERIFY(home(base()));
        const QString title = m_window->windowTitle();
        const int before = count(line);
        QVERIFY(home(text));
        // One more line shows that the document did arrive and was refused once; without this, a
        // lost record would pass the checks below as well.
        QCOMPARE(count(line), before + 1);
        QCOMPARE(m_window->windowTitle(), title);
        QCOMPARE(m_window->mUserDeviceName, QString("desk-7"));
    }

    void theTitleNamesTheDeviceAndOffscreenHasNoShortcuts()
    {
        QVERIFY(home(base("desk-9")));
        QCOMPARE(m_window->windowTitle(), WhiteLabel::instance()->applicationName() + " | desk-9");
        QCOMPARE(cardLabel("saseLocationLabel"), QString("Frankfurt"));
        const int missing = count("Not showing shortcuts because OpenGL is missing");
        QVERIFY(home(with(base(), {{"shortcutsEnabled", 1}})));
        // The document asks for shortcuts, yet without OpenGL the window only logs the reason,
        // keeps the frame hidden and leaves its flag off.
        QCOMPARE(count("Not showing shortcuts because OpenGL is missing"), missing + 1);
        QVERIFY(ui->shortcutsFrame->isHidden());
        QVERIFY(!m_window->mShortcutsEnabled);
        // An empty location is still a present member: the document is accepted and the label
        // cleared, whereas a missing one has the whole document refused.
        QVERIFY(home(with(base(), {{"cloudLocation", ""}})));
        QCOMPARE(cardLabel("saseLocationLabel"), QString(""));
    }

    void theCardBackAddressesFollowOnlyTheMembersPresent()
    {
        // Three members feed three labels: actualIP the public one, VpnIp the KYV one and hiddenIP
        // the privacy one.
        QVERIFY(home(with(base(), {{"actualIP", "203.0.113.7"}, {"showVpnIp", 1}, {"VpnIp", "100.64.0.9"}, {"hiddenIP", "198.51.100.2"}})));
        QCOMPARE(cardLabel("sasePublicIPLabel"), QString("203.0.113.7"));
        QCOMPARE(cardLabel("saseKYVIPLabel"), QString("100.64.0.9"));
        QCOMPARE(cardLabel("sasePrivacyIPLabel"), QString("198.51.100.2"));
        // Empty or absent keeps what is shown.
        QVERIFY(home(with(base(), {{"actualIP", ""}, {"hiddenIP", ""}})));
        QCOMPARE(cardLabel("sasePublicIPLabel"), QString("203.0.113.7"));
        QCOMPARE(cardLabel("saseKYVIPLabel"), QString("100.64.0.9"));
        QCOMPARE(cardLabel("sasePrivacyIPLabel"), QString("198.51.100.2"));
        // "showVpnIp" without the address clears it.
        QVERIFY(home(with(base(), {{"showVpnIp", 1}})));
        QCOMPARE(cardLabel("saseKYVIPLabel"), QString(""));
    }

    void pauseAndExitFollowDisablePause_data()
    {
        QTest::addColumn<int>("disable");
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("toggle");
        QTest::addColumn<bool>("exit");
        // The columns are the value sent, the window's state, and whether the toggle and the exit
        // are then offered. The value 2 refuses only the exit, 1 refuses both, and a paused core
        // hides the toggle even at 0.
        QTest::newRow("0") << 0 << int(MainWindow::guiStateDisconnected) << true << true;
        QTest::newRow("1") << 1 << int(MainWindow::guiStateDisconnected) << false << false;
        QTest::newRow("2") << 2 << int(MainWindow::guiStateDisconnected) << true << false;
        QTest::newRow("0 while the core is paused") << 0 << int(MainWindow::guiStateCorePaused) << false << true;
    }

    void pauseAndExitFollowDisablePause()
    {
        QFETCH(int, disable);
        QFETCH(int, state);
        QFETCH(bool, toggle);
        QFETCH(bool, exit);
        QVERIFY(home(with(base(), {{"disablePause", 0}})));
        const int allowedPage = confirmExitPage();
        QVERIFY(home(with(base(), {{"disablePause", 1}})));
        const int refusedPage = confirmExitPage();
        // The two page numbers are learned from the window instead of being written here. They
        // must differ, or the comparison of pages below would prove nothing.
        QVERIFY(allowedPage != refusedPage);

        // Set directly, without the state machine, just for the time of the delivery.
        m_window->mGuiState = state;
        QVERIFY(home(with(base(), {{"disablePause", disable}})));
        m_window->mGuiState = MainWindow::guiStateDisconnected;
        QCOMPARE(m_window->mPauseAllowed.load(), toggle);
        QCOMPARE(!ui->saseEnableToolButton->isHidden(), toggle);
        // The tray entry follows the value alone. For 2 the toggle stays, the tray entry is hidden
        // and the exit question opens on the refusing page.
        QCOMPARE(trayExit()->isVisible(), disable == 0);
        QCOMPARE(confirmExitPage(), exit ? allowedPage : refusedPage);
        // Absent, nothing changes.
        QVERIFY(home(base()));
        QCOMPARE(m_window->mPauseAllowed.load(), toggle);
    }

    void theSupportContactAndTheLogLevel()
    {
        QVERIFY(home(with(base(), {{"assets", QJsonObject{{"name", "Help desk"}, {"email_address", "help@example.com"}, {"phone", ""}}}})));
        QCOMPARE(m_window->mMenu->findChild<QLabel*>("titleLabel")->text(), QString("Help desk"));
        // The user's own level (the developer switch sets it here) wins.
        QVERIFY(Log::levelSetByUser());
        const int level = Log::logLevel();
        // Sends a level that differs from the current one, 3 when it is 4 and otherwise 4, so that
        // obeying the document would show.
        QVERIFY(home(with(base(), {{"loglevel", level == 4 ? "3" : "4"}})));
        QCOMPARE(Log::logLevel(), level);
    }

    void theSilentSignInFlagIsAnnouncedOnChange()
    {
        QVERIFY(home(base()));
        // The spy starts after the plain document, so a change that document causes is not
        // counted.
        QSignalSpy changes(m_window, &MainWindow::ssoEnabledChanged);
        const QJsonObject on = with(base(), {{"local_sso_verify", QJsonObject{{"enabled", true}}}});
        QVERIFY(home(on));
        QVERIFY(home(on));
        // The same document twice gives one signal, since the second changes nothing.
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.first().first().toBool(), true);
        QVERIFY(m_window->mLocalSsoVerify);
        const int invalid = count("SSO: The 'local_sso_verify' property of the home API response is invalid: ");
        QVERIFY(home(with(base(), {{"local_sso_verify", "yes"}})));
        QCOMPARE(count("SSO: The 'local_sso_verify' property of the home API response is invalid: "), invalid + 1);
        // A string where an object is expected is logged and switches the flag off, which is the
        // second change.
        QVERIFY(!m_window->mLocalSsoVerify);
        QCOMPARE(changes.count(), 2);
    }

    // Typographic quotes are cleaned in the strings read, never in the text
    // parsed: there they would end a string and could add members.
    void aCurlyQuoteIsShownPlainAndAddsNoMember()
    {
        // Starts with pausing allowed, so a disablePause of 1 taken from the device name would be
        // seen at the end.
        QVERIFY(home(with(base(), {{"disablePause", 0}})));
        const QString injected = QString::fromUtf8("{\"userDeviceName\":\"Ann\u2019s \u201Claptop\u201D, \u201CdisablePause\u201D:1, \u201Cx\","
                                                   "\"shortcutsEnabled\":0,\"cloudLocation\":\"Oslo\"}");
        // The parser sees one long device name, as curly quotes do not end a JSON string. Cleaned
        // afterwards, it contains plain quotes and what looks like a member.
        const QString shown = "Ann\x27s \"laptop\", \"disablePause\":1, \"x";
        QVERIFY(home(injected));
        QCOMPARE(m_window->mUserDeviceName, shown);
        QVERIFY(m_window->windowTitle().endsWith(" | " + shown));
        QVERIFY(m_window->mPauseAllowed);
        QCOMPARE(cardLabel("saseLocationLabel"), QString("Oslo"));
    }
};

// Needs a running QApplication, and gives zero when no test failed.
int runHomeTest(int argc, char** argv)
{
    HomeTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "HomeTest.moc"
