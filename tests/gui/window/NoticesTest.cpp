/*
 * Feeds core records to the single MainWindow and checks three results: what its form shows, which
 * timers run, and which commands go back to the core. Most tests follow one pattern: let the
 * command stream settle, count the commands of one number, act, then compare the new count. The
 * window, its identifier and the notice intervals outlive a single test, so tests set up the state
 * they need and put back what they changed. The last test gives up the scripted peer for the
 * installed core and must stay last, as the helpers that use the peer cannot work after it.
 */
#include "InstalledCore.h"
#include "WidgetLog.h"
#include "WindowHarness.h"

#include "common/vpnservicemanager/VPNServiceManager.h"
#include "corelib/KYVProductNames.h"
#include "gui/ConfirmWidget.h"
#include "gui/GuiTexts.h"
#include "gui/MainWindow.h"
#include "gui/MenuWidget.h"
#include "gui/Ui_MainWindow.h"

#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>
#include <QtTest>

namespace {

// Flushes first, so that lines still buffered are part of the text being searched. Counts
// occurrences, so a caller can ask for a line's presence with a result above zero.
int count(const QString& line)
{
    WidgetLog::flush();
    return static_cast<int>(WidgetLog::text().count(line));
}

} // namespace

// The window's answers to the core's LAN ZeroTrust, registration, identity
// and countdown notices, against a scripted core and the installed test core.
class NoticesTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedCore> m_peer;
    // The window comes from MainWindow::instance() and the form from the window; both are borrowed
    // here and not deleted by the test.
    MainWindow* m_window = nullptr;
    Ui_MainWindow* ui = nullptr;
    // The identifier found at the start. Tests that overwrite it go back to this value, and so
    // does cleanupTestCase().
    QString m_udid;

    bool deliver(const QList<QJsonObject>& records) { return WindowHarness::deliver(*m_peer, records); }
    // Writes the disconnected state straight into the window first, so that the change starts from
    // the same place whatever the previous test left. The slot is invoked by name with a direct
    // connection: it has finished when this returns, and the type name in Q_ARG must match the
    // slot's declared parameter.
    void state(int state)
    {
        m_window->mGuiState = MainWindow::guiStateDisconnected;
        QMetaObject::invokeMethod(m_window, "setGUIState", Qt::DirectConnection,
                                  Q_ARG(MainWindow::guiState, static_cast<MainWindow::guiState>(state)));
    }
    // Filters all commands the peer has received so far, in order of arrival, so last() is the
    // newest. A command without a numeric "cmd" reads as -1 and is not found by the numbers used
    // here. The list is a snapshot: call again after waiting.
    QList<QJsonObject> commands(int cmd) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& command : m_peer->commands())
            if (command.value("cmd").toInt(-1) == cmd)
                found << command;
        return found;
    }
    // Puts the PIN page into the state before a submission. Button, result text and field style
    // are all reset, so a disabled button, a message or a red field seen afterwards comes from the
    // submission under test and not from the previous row.
    void pinPage(const QString& pin)
    {
        state(MainWindow::guiStateRegistering);
        ui->saveButton->setEnabled(true);
        ui->saveButton->setText(kRegisterText);
        ui->resultsLabel->clear();
        ui->pinLineEdit->setStyleSheet(kPinEditNormalStyle);
        ui->pinLineEdit->setText(pin);
    }
    // Sends the enforcement notice. The resume time is text holding seconds since the epoch; left
    // empty, it means a pause without a known end.
    bool lztEnforcing(int enforcing, const QString& resumeTime = {}, const QString& message = {})
    {
        return deliver({{{"code", 28}, {"state", enforcing}, {"resumetime", resumeTime}, {"overrideMessage", message}}});
    }

private slots:
    void initTestCase()
    {
        m_peer = WindowHarness::connectPeer();
        QVERIFY(m_peer);
        m_window = MainWindow::instance();
        ui = m_window->form();
        // Must be read before any test registers a device, since a successful result replaces the
        // identifier.
        m_udid = m_window->getUDID();
    }
    void cleanupTestCase()
    {
        m_window->setLocalUDID(m_udid);
        // The intervals are set through a static function and so stay in force after a test; these
        // are the values the shortened ones are returned to. In order they govern the timed pause,
        // the gap between identity polls, and the time after which polling ends.
        MainWindow::setNoticeIntervals(60000, 15000, 600000);
        m_peer.reset();
    }

    // An empty "sent" means that no command may leave the window. Spaces around the PIN do not
    // count: " 1234 " has six characters but is sent as the four of "1234". A field of spaces only
    // is marked red without a message, unlike a wrong length.
    void aPinIsSentTrimmedOnlyWithFourOrSixCharacters_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("red");
        QTest::newRow("four with spaces") << " 1234 "
                                          << "1234"
                                          << "" << false;
        QTest::newRow("six") << "123456"
                             << "123456"
                             << "" << false;
        QTest::newRow("five") << "12345"
                              << ""
                              << "Pin must be 4 or 6 digits" << true;
        QTest::newRow("three") << "123"
                               << ""
                               << "Pin must be 4 or 6 digits" << true;
        QTest::newRow("only spaces") << "   "
                                     << ""
                                     << "" << true;
    }

    void aPinIsSentTrimmedOnlyWithFourOrSixCharacters()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        QFETCH(QString, result);
        QFETCH(bool, red);
        // Commands still on their way from the previous row would otherwise arrive after the count
        // is taken and pass for this row's.
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        const int before = commands(8).size();
        pinPage(typed);
        // Return submits whatever the length; the button only takes 4 or 6.
        QTest::keyClick(ui->pinLineEdit, Qt::Key_Return);
        // Settling matters most for the rejected rows: only after it does an unchanged count show
        // that nothing was sent.
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(ui->pinLineEdit->styleSheet() == kPinEditErrorStyle, red);
        QCOMPARE(ui->resultsLabel->text(), result);
        if (sent.isEmpty()) {
            QCOMPARE(commands(8).size(), before);
            return;
        }
        // Exactly one command 8, carrying the trimmed PIN. Until the core answers, the button
        // stays disabled, which keeps the user from submitting twice.
        QCOMPARE(commands(8).size(), before + 1);
        QCOMPARE(commands(8).last().value("pin").toString(), sent);
        QCOMPARE(commands(8).last().value("deployKey").toString(), QString(""));
        QCOMPARE(ui->saveButton->text(), kRegisteringText);
        QVERIFY(!ui->saveButton->isEnabled());
    }

    // Rows with a "udid" are successes, and their page of -1 and button value are not looked at.
    // An empty "label" also means unchecked. The upper-case member decides as soon as it is
    // present: {"UDID":null,"udid":"udid-lower"} fails although the lower-case one is usable. The
    // type of the error code matters as well: the text "2" ends the attempt and frees the button,
    // the number 3 leaves it waiting.
    void theRegistrationResultDecidesThePage_data()
    {
        const QString generic = KYVProductNames::kRegistrationErrorText;
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("udid");
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("registerAgain");
        const QString linked = "This device has been linked to your account.";
        QTest::newRow("UDID") << R"({"UDID":"udid-upper","ovpn":""})"
                              << "udid-upper" << linked << -1 << true;
        QTest::newRow("udid") << R"({"udid":"udid-lower"})"
                              << "udid-lower" << linked << -1 << true;
        QTest::newRow("bad UDID shows the PIN page") << R"({"Message":"Error or bad UDID"})"
                                                     << ""
                                                     << "" << 1 << true;
        QTest::newRow("error with code 2") << R"({"error":"Device limit reached","errorCode":"2"})"
                                           << ""
                                           << "Device limit reached" << 1 << true;
        // The core's own retries carry the code as a number: the page waits.
        QTest::newRow("numeric code 3 keeps waiting") << R"({"Message":"Trying again in 5 seconds","errorCode":3})"
                                                      << ""
                                                      << "Trying again in 5 seconds" << 1 << false;
        // An identifier that is no text, or none, is a failed registration.
        for (const char* bad : {R"({"UDID":12345,"ovpn":""})", R"({"UDID":""})", R"({"UDID":null,"udid":"udid-lower"})", R"({"udid":["udid-lower"]})"})
            QTest::newRow(bad) << bad << "" << generic << 1 << true;
        // A reply that cannot be parsed, such as a proxy's error page, must end in the generic
        // error and a usable button, not in a page that waits for ever.
        QTest::newRow("not JSON") << "<html>502</html>"
                                  << "" << generic << 1 << true;
        QTest::newRow("JSON but no object") << "[1,2]"
                                            << "" << generic << 1 << true;
    }

    void theRegistrationResultDecidesThePage()
    {
        QFETCH(QString, result);
        QFETCH(QString, udid);
        QFETCH(QString, label);
        QFETCH(int, page);
        QFETCH(bool, registerAgain);
        // An earlier successful row has replaced the identifier, and the failing rows check that
        // it is unchanged.
        m_window->setLocalUDID(m_udid);
        pinPage("1234");
        // Recreates the moment after a submission. The marker text shows whether the label was
        // written, and the disabled button makes the later check meaningful, because only the
        // window's answer can enable it again.
        ui->resultsLabel->setText("before");
        ui->saveButton->setEnabled(false);
        ui->saveButton->setText(kRegisteringText);
        QVERIFY(deliver({{{"code", 10}, {"result", result}}}));
        if (!label.isEmpty())
            QCOMPARE(ui->resultsLabel->text(), label);
        if (!udid.isEmpty()) {
            QCOMPARE(m_window->getUDID(), udid);
            return;
        }
        // A failed registration must leave the known identifier alone, whatever the reply
        // contained.
        QCOMPARE(m_window->getUDID(), m_udid);
        QCOMPARE(ui->stackedWidget->currentIndex(), page);
        QCOMPARE(ui->saveButton->isEnabled(), registerAgain);
    }

    void anUnreadableCommandShowsTheGenericErrorOnlyOnThePinPage()
    {
        pinPage("1234");
        ui->saveButton->setEnabled(false);
        QVERIFY(deliver({{{"code", 11}}}));
        QCOMPARE(ui->resultsLabel->text(), QString(KYVProductNames::kRegistrationErrorText));
        QVERIFY(ui->saveButton->isEnabled());
        // The same record away from the PIN page: the marker text must survive, since nobody there
        // is waiting for a registration.
        state(MainWindow::guiStateDisconnected);
        ui->resultsLabel->setText("kept");
        QVERIFY(deliver({{{"code", 11}}}));
        QCOMPARE(ui->resultsLabel->text(), QString("kept"));
    }

    void theLanZeroTrustCardFollowsTheCore()
    {
        // Set directly on the window so that the card can appear; the records below then decide
        // what it shows.
        m_window->mLztSubscribed = true;
        QVERIFY(deliver({{{"code", 34}, {"state", 1}, {"message", ""}}, {{"code", 29}, {"state", 1}}}));
        QVERIFY(!ui->lztFrame->isHidden());
        QVERIFY(lztEnforcing(1));
        QCOMPARE(ui->lztSubLabel->text(), QString("Enforcing"));
        QCOMPARE(ui->lztGradientWidget->styleSheet(), kCardHeaderGradientStyle);
        QVERIFY(!ui->lztToolButton->isHidden());

        // A pause without a resume time has no duration to show, so the general text is used and
        // the header turns grey.
        QVERIFY(lztEnforcing(0));
        QCOMPARE(ui->lztSubLabel->text(), QString("Temporarily Disabled"));
        QCOMPARE(ui->lztGradientWidget->styleSheet(), kCardHeaderGreyStyle);
        // The marker shows that a repeated identical notice does not write the label again; a
        // rewrite would bring back "Temporarily Disabled".
        ui->lztSubLabel->setText("unchanged");
        QVERIFY(lztEnforcing(0));
        QCOMPARE(ui->lztSubLabel->text(), QString("unchanged"));

        // Two texts are accepted in each check because the clock moves on: 90 minutes are 5400
        // seconds, and one second later only 89 full minutes remain, giving "1h 29m". Exactly 60
        // minutes are still shown as "60m", so the form with hours begins above that.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVERIFY(lztEnforcing(0, QString::number(now + 90 * 60)));
        QVERIFY2(ui->lztSubLabel->text() == "Disabled for 1h 29m" || ui->lztSubLabel->text() == "Disabled for 1h 30m",
                 qPrintable(ui->lztSubLabel->text()));
        QVERIFY(lztEnforcing(0, QString::number(now + 60 * 60)));
        QVERIFY2(ui->lztSubLabel->text() == "Disabled for 60m" || ui->lztSubLabel->text() == "Disabled for 59m",
                 qPrintable(ui->lztSubLabel->text()));
        // A resume time in the past means that the pause is over but the core has not yet
        // confirmed it. The stored time is cleared, so no countdown is left running towards it.
        QVERIFY(lztEnforcing(0, QString::number(now - 120)));
        QCOMPARE(ui->lztSubLabel->text(), QString("Enabling..."));
        QVERIFY(m_window->mLztResumeTime.isNull());

        // A core that may not let the user pause hides the toggle.
        QVERIFY(deliver({{{"code", 29}, {"state", 0}}}));
        QVERIFY(lztEnforcing(1));
        QVERIFY(ui->lztToolButton->isHidden());
        // With the feature switched off by the core, the message that came with the record takes
        // the place of the status text.
        QVERIFY(deliver({{{"code", 34}, {"state", 0}, {"message", "Disabled by your administrator"}}}));
        QCOMPARE(ui->lztSubLabel->text(), QString("Disabled by your administrator"));
        QVERIFY(ui->lztToolButton->isHidden());
        // Disabled, a click asks nothing of the core.
        const int sent = commands(16).size();
        m_window->lztToolButtonClicked();
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(commands(16).size(), sent);
    }

    void theToggleResumesAtOnceAndATimedPauseEndsByItself()
    {
        // The previous test ended with the card disabled, in which a click sends nothing, so it is
        // enabled again first.
        QVERIFY(deliver({{{"code", 34}, {"state", 1}, {"message", ""}}, {{"code", 29}, {"state", 1}}}));
        QVERIFY(lztEnforcing(0));
        // Three commands 16 are expected from here on: the click that resumes lands at index
        // before, the timed pause at before + 1, and its automatic end at before + 2.
        const int before = commands(16).size();
        m_window->lztToolButtonClicked();
        QVERIFY(m_peer->waitForCommands(m_peer->commands().size() + 1));
        QVERIFY(QTest::qWaitFor([&] { return commands(16).size() == before + 1; }, 10000));
        // Resuming needs no confirmation and no duration, so "minutes" must be absent. The label
        // shows "Updating..." until the core reports the new state.
        QCOMPARE(commands(16).last().value("pause").toInt(-1), 0);
        QVERIFY(!commands(16).last().contains("minutes"));
        QCOMPARE(ui->lztSubLabel->text(), QString("Updating..."));

        // Enforcing: the click asks for a confirmation, which offers the pause.
        QVERIFY(lztEnforcing(1));
        m_window->lztToolButtonClicked();
        QVERIFY(!m_window->mConfirm->isHidden());
        // Shortened before the pause starts, so that 30 minutes pass within the 20 second wait.
        // The window ends the pause by sending the resume command itself; no record from the core
        // prompts it.
        MainWindow::setNoticeIntervals(20, 15000, 600000);
        m_window->pauseLanZeroTrust(30);
        QVERIFY(m_window->mConfirm->isHidden());
        QVERIFY(QTest::qWaitFor([&] { return commands(16).size() == before + 3; }, 20000));
        const QList<QJsonObject> sent = commands(16);
        QCOMPARE(sent[before + 1].value("pause").toInt(-1), 1);
        QCOMPARE(sent[before + 1].value("minutes").toInt(-1), 30);
        QCOMPARE(sent[before + 2].value("pause").toInt(-1), 0);
        QVERIFY(!sent[before + 2].contains("minutes"));
        QVERIFY(count("Re-enabling LZT") > 0);
    }

    void theNoInternetCountdownRunsOncePerSecond()
    {
        QVERIFY(deliver({{{"code", 0}, {"state", 1}}}));
        state(MainWindow::guiStateConnecting);
        // Cleared before the spy is attached, so that a signal seen later comes from the new
        // notice and not from this clean-up.
        m_window->mMenu->clearConnectionNotifications();
        QSignalSpy notifications(m_window->mMenu, &MenuWidget::notificationCountChanged);
        // Collects the different texts in order of appearance. Sampling every 5 ms is far finer
        // than the one-second steps, so a skipped or repeated step would show up in the list.
        QStringList seen;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            const QString text = ui->saseSubLabel->text();
            if (seen.isEmpty() || seen.last() != text)
                seen << text;
        });
        watch.start(5);
        // The state is the number of seconds to count. The second notice asks for 9, yet the
        // expected texts still run 3, 2, 1, now, which shows that the running count was not
        // restarted.
        QVERIFY(deliver({{{"code", 13}, {"state", 3}}}));
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateNoInternet));
        QVERIFY(!notifications.isEmpty());
        // A second notice during the count only raises the notice again.
        QVERIFY(deliver({{{"code", 13}, {"state", 9}}}));
        QVERIFY(count("Not showing no internet because we are already counting down") > 0);
        QVERIFY(QTest::qWaitFor([&] { return ui->saseSubLabel->text() == kUnableToConnectText + kRetryingNowText; }, 20000));
        watch.stop();
        // The wait can see the final text before the watch timer does, in which case it is added
        // here.
        if (seen.last() != ui->saseSubLabel->text())
            seen << ui->saseSubLabel->text();
        const QStringList expected{kUnableToConnectText + kRetryingInSecondsFormat.arg(3), kUnableToConnectText + kRetryingInSecondsFormat.arg(2),
                                   kUnableToConnectText + kRetryingInOneSecondText, kUnableToConnectText + kRetryingNowText};
        // Texts seen before the count began are cut off; from the first one on, the sequence must
        // match exactly. One second has its own wording, so it does not come from the format used
        // for 3 and 2.
        QVERIFY2(seen.mid(seen.indexOf(expected.first())) == expected, qPrintable(seen.join(" | ")));
        QCOMPARE(ui->saseSubLabel->text(), QString("Unable to connect.<br />Retrying now"));
        QVERIFY(!m_window->mNoInternetTimer);
    }

    // While the wait asked for by the core is running, a no-internet notice must not replace the
    // connecting page with a second countdown.
    void aRetryAfterCountHoldsOffTheNoInternetPage()
    {
        QVERIFY(deliver({{{"code", 0}, {"state", 1}}}));
        state(MainWindow::guiStateConnecting);
        // Zero seconds is no usable wait: it is logged and dropped, and the timer must not start.
        QVERIFY(deliver({{{"code", 23}, {"state", 0}}}));
        QVERIFY(count("Retry-After <= 0 sent somehow, ignoring.") > 0);
        QVERIFY(!m_window->mWaitTimer->isActive());
        QVERIFY(deliver({{{"code", 23}, {"state", 30}}}));
        QVERIFY(m_window->mWaitTimer->isActive());
        QVERIFY(deliver({{{"code", 13}, {"state", 3}}}));
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateConnecting));
        QVERIFY(count("Not showing no internet because already counting down from 429") > 0);
        // Ended by hand, because the 30 seconds would otherwise run on into the following tests
        // and hold off their notices.
        m_window->mWaitTimer->stop();
        m_window->mWaitSeconds = 0;
    }

    void theBrowserSignInPollsTheIdentityUntilItsTimeEnds()
    {
        // The space, "&" and "=" are there to test the encoding. Left raw, the "&" would end the
        // value at "udid 1" and turn the rest into a parameter x with the value 2, which the check
        // for "x" below would find.
        m_window->setLocalUDID("udid 1&x=2");
        // Polls every 20 ms and stops after 300 ms, so the whole sign-in fits into the test.
        MainWindow::setNoticeIntervals(60000, 20, 300);
        const int before = commands(14).size();
        QVERIFY(QMetaObject::invokeMethod(m_window, "launchExternalMFA", Qt::DirectConnection));
        QVERIFY(m_window->mIdentityPollTimer);
        const QString journal = WindowHarness::commandJournal();
        // The journal may hold addresses opened earlier, so the last one is taken. Adding 5 skips
        // the word "open" and its space.
        const int at = journal.lastIndexOf("open https://");
        QVERIFY2(at >= 0, qPrintable(journal));
        const QUrl address(journal.mid(at + 5).section('\n', 0, 0).trimmed());
        QCOMPARE(address.path(), QString("/v1/login"));
        QCOMPARE(address.host(), m_window->authHost());
        const QUrlQuery query(address);
        QCOMPARE(query.queryItemValue("udid", QUrl::FullyDecoded), QString("udid 1&x=2"));
        QCOMPARE(query.queryItemValue("auth_type"), QString("device"));
        QVERIFY(!query.hasQueryItem("x"));
        // The timer pointer becomes null once polling is over, so it doubles as the sign that a
        // sign-in is open.
        QVERIFY(QTest::qWaitFor([&] { return !m_window->mIdentityPollTimer; }, 20000));
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        // The first poll is due before the end, so it comes first even when
        // the event loop was held up past both; how many more fit in the
        // 300 ms depends on the machine (the next case counts the repeats).
        QVERIFY(commands(14).size() >= before + 1);
        m_window->setLocalUDID(m_udid);
    }

    void aLevelChangeEndsThePollAndSignOutIsOneLink()
    {
        // The end is put at ten minutes, far beyond the waits below, so that only the level change
        // can stop the poll.
        MainWindow::setNoticeIntervals(60000, 20, 600000);
        const int before = commands(14).size();
        QVERIFY(QMetaObject::invokeMethod(m_window, "launchExternalMFA", Qt::DirectConnection));
        QVERIFY(m_window->mIdentityPollTimer);
        // The poll repeats while the sign-in is open.
        QVERIFY(QTest::qWaitFor([&] { return commands(14).size() >= before + 2; }, 20000));
        // One above the current level is a change whatever that level is, so the test does not
        // depend on earlier ones.
        QVERIFY(deliver({{{"code", 27}, {"state", m_window->authLevel() + 1}, {"email", "user@example.com"}}}));
        QVERIFY(!m_window->mIdentityPollTimer);

        const int signOuts = commands(15).size();
        // Two links are followed but only one command may result: an unknown link is ignored, and
        // "signout" sends command 15 once.
        QVERIFY(QMetaObject::invokeMethod(m_window, "onMfaStateSubLabelLinkActivated", Qt::DirectConnection, Q_ARG(QString, "elsewhere")));
        QVERIFY(QMetaObject::invokeMethod(m_window, "onMfaStateSubLabelLinkActivated", Qt::DirectConnection, Q_ARG(QString, "signout")));
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(commands(15).size(), signOuts + 1);

        // Taken after the commands have settled and the poll has ended, so the one further command
        // 14 can only come from onAuthorized(), which asks the core at once and keeps the email
        // address.
        const int checks = commands(14).size();
        QVERIFY(QMetaObject::invokeMethod(m_window, "onAuthorized", Qt::DirectConnection, Q_ARG(QString, "user@example.com")));
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(commands(14).size(), checks + 1);
        QCOMPARE(m_window->mEmail, QString("user@example.com"));

        // The state alone shows or hides the identity card.
        QVERIFY(deliver({{{"code", 26}, {"state", 1}}}));
        QVERIFY(!ui->mfaFrame->isHidden());
        QVERIFY(deliver({{{"code", 26}, {"state", 0}}}));
        QVERIFY(ui->mfaFrame->isHidden());
    }

    void theInstalledCoreTakesThePinMaskedAndTheLztPause()
    {
        // The scripted peer has to go, and the client has to notice, before the core starts;
        // otherwise the second wait could be met by the old connection. From here on deliver() and
        // commands() must not be used, as both dereference m_peer.
        m_peer.reset();
        VPNServiceManager* client = VPNServiceManager::instance();
        QVERIFY(QTest::qWaitFor([&] { return !client->isConnectedToCore(); }, 30000));
        InstalledCore core("kyvcore_testconn");
        QVERIFY(core.started());
        QVERIFY(QTest::qWaitFor([&] { return client->isConnectedToCore(); }, 30000));
        pinPage("583916");
        // Uses the button where the earlier PIN test used Return; a PIN of six characters enables
        // both ways.
        ui->saveButton->click();
        QVERIFY(!ui->saveButton->isEnabled());
        QCOMPARE(ui->saveButton->text(), kRegisteringText);
        // Waiting for the masked form comes first, since it shows that the command has been
        // logged. Searching for the plain PIN before that would succeed merely because nothing had
        // been written yet.
        QVERIFY(WindowHarness::waitForCoreLog(R"("pin":"********")"));
        // The PIN as a number of its own: inside a longer one (a process id
        // or a port of the core's lines) it is chance, not a leak.
        QVERIFY(!WindowHarness::coreLog().contains(QRegularExpression(R"((?<!\d)583916(?!\d))")));

        MainWindow::setNoticeIntervals(20, 15000, 600000);
        m_window->pauseLanZeroTrust(30);
        // JSON objects of Qt keep their members in alphabetical order, so these fragments are
        // stable. In the second one "pause" directly follows "cmd", which shows that the resume
        // command carries no "minutes".
        QVERIFY(WindowHarness::waitForCoreLog(R"("cmd":16,"minutes":30,"pause":1)"));
        QVERIFY(WindowHarness::waitForCoreLog(R"("cmd":16,"pause":0)"));
        MainWindow::setNoticeIntervals(60000, 15000, 600000);
    }
};

// Returns zero when all tests pass and another value otherwise.
int runNoticesTest(int argc, char** argv)
{
    NoticesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "NoticesTest.moc"
