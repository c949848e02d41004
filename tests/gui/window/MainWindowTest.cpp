/*
 * Drives the process's one MainWindow by three routes: records from a scripted core, slots invoked
 * by name, and Qt events sent to its widgets. Results are read from the form, the window's
 * members, the log, the stored settings and the journal of launched commands. Because the window
 * keeps its state, tests set their starting point with state or connected and put back the flags
 * they change. The order matters towards the end: one test swaps the scripted core for an
 * installed one, the next connects a scripted peer again, and the last ends the program.
 */
#include "InstalledCore.h"
#include "WidgetLog.h"
#include "WindowHarness.h"

#include "common/KYVLogger.h"
#include "gui/CardBackWidget.h"
#include "gui/ConfirmWidget.h"
#include "gui/GuiTexts.h"
#include "gui/MainWindow.h"
#include "gui/MenuWidget.h"
#include "gui/TrayIconManager.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WhiteLabel.h"
#include "platform/host/WinPath.h"
#include "platform/registry/AppSettings.h"

#include <QAction>
#include <QCloseEvent>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QSvgWidget>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <fstream>
#include <sstream>

using kyv::platform::AppSettings;

namespace {

struct Shadow {
    int alpha;
    qreal blur;
};

// Gives -1 for both values when the widget has no drop shadow, which keeps that case apart from a
// flat card, whose effect is there with a blur of 0.
Shadow shadowOf(QWidget* widget)
{
    const auto* effect = qobject_cast<QGraphicsDropShadowEffect*>(widget->graphicsEffect());
    return effect ? Shadow{effect->color().alpha(), effect->blurRadius()} : Shadow{-1, -1};
}

// sendEvent hands the event over before it returns. The event can therefore live on the stack, and
// the caller can check the effect at once.
void send(QWidget* widget, QEvent::Type type)
{
    QEvent event(type);
    QCoreApplication::sendEvent(widget, &event);
}

// The cards act on the release, so no press is sent. The button is named as the cause but no
// longer listed as held, as in a real release.
void release(QWidget* widget)
{
    QMouseEvent event(QEvent::MouseButtonRelease, QPointF(5, 5), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

// Opens the settings anew for each read, and marks a missing value with a text of its own, so that
// it differs from a stored empty one.
QString userValue(const char* name)
{
    return QString::fromStdString(AppSettings(AppSettings::Scope::User).value(name).value_or("<none>"));
}

} // namespace

// The main window's start-up conversation, its slots for the core's
// notifications and the user's confirmations, and its own events, on the
// one window of this process against a scripted core.
class MainWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedCore> m_peer;
    MainWindow* m_window = nullptr;
    Ui_MainWindow* ui = nullptr;

    void state(int state)
    {
        // The state machine's own suite ends in the final state.
        m_window->mGuiState = MainWindow::guiStateDisconnected;
        // Invoking by name runs the slot without regard to its access. The argument's type is
        // compared as text at run time, so the spelling in Q_ARG must stay the one the slot
        // declares.
        QMetaObject::invokeMethod(m_window, "setGUIState", Qt::DirectConnection,
                                  Q_ARG(MainWindow::guiState, static_cast<MainWindow::guiState>(state)));
    }
    // A direct call on this thread, so the slot has finished when this returns. A misspelt slot
    // name is not seen by the compiler but fails the check.
    void call(const char* slot) { QVERIFY(QMetaObject::invokeMethod(m_window, slot, Qt::DirectConnection)); }
    bool deliver(const QList<QJsonObject>& records) { return WindowHarness::deliver(*m_peer, records); }
    int statusRequests() const
    {
        int count = 0;
        // Command 0 is the status request. The default of -1 keeps a record without a cmd from
        // being counted as one.
        for (const QJsonObject& command : m_peer->commands())
            count += command.value("cmd").toInt(-1) == 0;
        return count;
    }
    // Goes through connecting first, then has the core report state 2. True means the report was
    // delivered and the window took it over.
    bool connected()
    {
        state(MainWindow::guiStateConnecting);
        return deliver({{{"code", 0}, {"state", 2}}}) && m_window->mVpnState == VPNServiceManager::Connected;
    }
    void closeMenuAndPanels()
    {
        m_window->mConfirm->hide();
        // Moves the menu straight to its closed place, left of the visible area, without waiting
        // for it to slide. Its open place is x 4.
        m_window->mMenu->move(-648, 60);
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
        // Drops the scripted answers to whoami, so that they do not outlive the suite.
        WindowHarness::kyvsim({"cmd", "clear"});
        m_peer.reset();
    }

    void theTimersRunAtTheGivenPeriods()
    {
        QVERIFY(m_window->onceAMinuteTimer()->isActive());
        QVERIFY(m_window->devModeTimer()->isActive());
        // Periods are in milliseconds: 3600000 is one hour and 1800000 half an hour.
        QCOMPARE(m_window->onceAMinuteTimer()->interval(), 3600000);
        QCOMPARE(m_window->devModeTimer()->interval(), 1800000);
    }

    void theHostsFollowTheSettings_data()
    {
        QTest::addColumn<QString>("internal");
        QTest::addColumn<QString>("testMode");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QString>("api");
        // Stands for a value that is absent from the settings, which the rows need apart from an
        // empty one.
        const QString none = "<none>";
        QTest::newRow("built in") << none << none << KYV_DEFAULT_AUTH_HOST << KYV_DEFAULT_API_HOST;
        // Even the text 0 selects the internal hosts, since it is the presence of some text that
        // counts; an empty value is treated like none.
        QTest::newRow("internal, any text") << "0" << none << KYV_INTERNAL_AUTH_HOST << KYV_INTERNAL_API_HOST;
        QTest::newRow("empty internal") << "" << none << KYV_DEFAULT_AUTH_HOST << KYV_DEFAULT_API_HOST;
        // Both settings are on here. Test mode takes precedence and leaves both hosts empty, and
        // only the exact text 1 turns it on, as the row with true shows.
        QTest::newRow("test mode wins") << "1"
                                        << "1"
                                        << ""
                                        << "";
        QTest::newRow("test mode only as 1") << none << "true" << KYV_DEFAULT_AUTH_HOST << KYV_DEFAULT_API_HOST;
    }

    void theHostsFollowTheSettings()
    {
        QFETCH(QString, internal);
        QFETCH(QString, testMode);
        QFETCH(QString, auth);
        QFETCH(QString, api);
        const AppSettings product(AppSettings::Scope::Machine);
        const std::pair<const char*, QString> values[] = {{"veltoInternal", internal}, {"testMode", testMode}};
        for (const auto& [name, value] : values) {
            // A value left from an earlier row would decide this one, so absence is produced by
            // removing it.
            if (value == "<none>")
                product.remove(name);
            else
                QVERIFY(product.setValue(name, value.toStdString()));
        }
        QString authHost, apiHost;
        MainWindow::startHosts(authHost, apiHost);
        // The settings are removed before the comparisons because a failed QCOMPARE leaves the
        // function at once and would carry them into the next row.
        product.remove("veltoInternal");
        product.remove("testMode");
        QCOMPARE(authHost, auth);
        QCOMPARE(apiHost, api);
    }

    void theWindowStartsWithTheBuiltInHosts()
    {
        QCOMPARE(m_window->authHost(), QString(KYV_DEFAULT_AUTH_HOST));
        QCOMPARE(m_window->apiHost(), QString(KYV_DEFAULT_API_HOST));
    }

    void theUserNameComesFromWhoami_data()
    {
        QTest::addColumn<QString>("upn");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("name");
        // The window asks whoami for the principal name first and uses the plain account name when
        // that gives nothing useful. Line ends are trimmed, so an answer of a space and a line end
        // counts as nothing.
        QTest::newRow("principal name") << "ada@example.net\r\n"
                                        << "orbit\\ada\r\n"
                                        << "ada@example.net";
        // The refusal comes as ordinary output, so the text has to be recognised as an error or it
        // would become the user's name.
        QTest::newRow("an error falls back") << "ERROR: Unable to get User Principal Name (UPN) as the current logged-on user is not a domain user.\r\n"
                                             << "orbit\\ada\r\n"
                                             << "orbit\\ada";
        QTest::newRow("nothing falls back") << " \r\n"
                                            << "orbit\\bob\r\n"
                                            << "orbit\\bob";
    }

    void theUserNameComesFromWhoami()
    {
        QFETCH(QString, upn);
        QFETCH(QString, plain);
        QFETCH(QString, name);
        // Old answers are cleared and new ones scripted before the slot runs, as the slot asks for
        // the name straight away.
        QVERIFY(WindowHarness::kyvsim({"cmd", "clear"}));
        QVERIFY(WindowHarness::kyvsim({"cmd", "script", "whoami /upn", "--stdout", upn}));
        QVERIFY(WindowHarness::kyvsim({"cmd", "script", "whoami", "--stdout", plain}));
        state(MainWindow::guiStateDisconnected);
        // Lets commands already on their way arrive first; otherwise one of them could pass for
        // the request the start-up makes.
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        const int before = statusRequests();
        call("constructedTimer");
        QCOMPARE(m_window->localUserName(), name);
        QVERIFY(WidgetLog::waitFor("Setting local username to: " + name));
        // The start-up asks the core for its state.
        QVERIFY(QTest::qWaitFor([&] { return statusRequests() > before; }, 20000));
    }

    void theStatusRequestKeepsOrSetsTheState_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        // The numbers are states before and after: 12 and 11 are kept, while 0, disconnected,
        // moves on to 1, connecting.
        QTest::newRow("applying routes stays") << 12 << 12;
        QTest::newRow("with a socket connecting") << 0 << 1;
        QTest::newRow("setting up stays") << 11 << 11;
    }

    void theStatusRequestKeepsOrSetsTheState()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        // Takes the tunnel out of the connected state, in which connectToVPN would ask nothing.
        QVERIFY(deliver({{{"code", 0}, {"state", 1}}}));
        state(before);
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        const int requests = statusRequests();
        call("connectToVPN");
        QCOMPARE(m_window->guiStateNow(), after);
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        // One of the two is the request from connectToVPN, the other comes from waiting for the
        // commands to settle. The test for the connected window, where nothing is asked,
        // accordingly expects one.
        QCOMPARE(statusRequests(), requests + 2);
    }

    void withoutTheCoreTheStateIsSettingUp()
    {
        QVERIFY(deliver({{{"code", 0}, {"state", 1}}}));
        m_peer.reset();
        VPNServiceManager* client = VPNServiceManager::instance();
        // The client notices the lost peer only when events are processed, so the slot must not be
        // called before that.
        QVERIFY(QTest::qWaitFor([&] { return !client->isConnectedToCore(); }, 20000));
        // With a socket this state would be kept, as the row for 12 shows. Ending in setting up is
        // thus due to the missing core.
        state(MainWindow::guiStateApplyingRoutes);
        call("connectToVPN");
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateSettingUp));
        QVERIFY(WidgetLog::waitFor("socket to send status command is not open"));
        // The later tests need a peer again.
        m_peer = WindowHarness::connectPeer();
        QVERIFY(m_peer);
    }

    void nothingIsAskedWhileConnected()
    {
        QVERIFY(connected());
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        const int requests = statusRequests();
        // The writer runs behind the window: an earlier line still queued
        // would be counted after the call instead of before it.
        WidgetLog::flush();
        const int lines = static_cast<int>(WidgetLog::text().count("Asking core for vpn state"));
        call("connectToVPN");
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateConnected));
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        // The one request comes from the settling; connectToVPN itself added none, as the
        // unchanged line count confirms.
        QCOMPARE(statusRequests(), requests + 1);
        WidgetLog::flush();
        QCOMPARE(WidgetLog::text().count("Asking core for vpn state"), lines);
    }

    void theDataVolumeReadsInItsUnit_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("text");
        // The volume is the sum of both directions in decimal units, to three significant digits:
        // 1000000 and 500000 make 1500000 bytes, shown as 1.5 MB.
        QTest::newRow("mega bytes") << "1000000"
                                    << "500000"
                                    << "1.5 MB Data Secured";
        QTest::newRow("a thousand bytes") << "600"
                                          << "400"
                                          << "1 KB Data Secured";
        // 999700 bytes are 999.7 KB, which three digits would turn into 1000 KB. The unit
        // therefore has to be chosen with the rounding in mind, giving 1 MB.
        QTest::newRow("rounding up to the next unit") << "999700"
                                                      << "0"
                                                      << "1 MB Data Secured";
        QTest::newRow("bytes") << "999"
                               << "0"
                               << "999 Bytes Data Secured";
        QTest::newRow("tera bytes") << "2345000000000"
                                    << "0"
                                    << "2.35 TB Data Secured";
        QTest::newRow("giga bytes") << "12340000000"
                                    << "0"
                                    << "12.3 GB Data Secured";
        // No unit above: the number is written out, to three digits.
        QTest::newRow("thousands of tera bytes") << "5000000000000000"
                                                 << "0"
                                                 << "5000 TB Data Secured";
        QTest::newRow("rounding up to a thousand tera bytes") << "999700000000000"
                                                              << "0"
                                                              << "1000 TB Data Secured";
        // The sum is about 12345 TB. Three digits leave 12300, written out and not in exponent
        // form.
        QTest::newRow("more tera bytes") << "12345000000000000"
                                         << "1"
                                         << "12300 TB Data Secured";
    }

    void theDataVolumeReadsInItsUnit()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QFETCH(QString, text);
        QVERIFY(connected());
        QVERIFY(deliver({{{"code", 2}, {"bytecount", QJsonObject{{"in", in}, {"out", out}}}}}));
        QCOMPARE(ui->saseSubLabel->text(), text);
        // The last row lies above 2 to the power of 53, where a double no longer holds every whole
        // number. The expected sum is formed in doubles too, and QCOMPARE allows them a tiny
        // relative difference.
        QCOMPARE(m_window->bytesSecured(), in.toDouble() + out.toDouble());
    }

    void noVolumeChangesNothing()
    {
        QVERIFY(connected());
        QVERIFY(deliver({{{"code", 2}, {"bytecount", QJsonObject{{"in", "3000"}, {"out", "0"}}}}}));
        // A report of zero bytes leaves the 3 KB on the card.
        QVERIFY(deliver({{{"code", 2}, {"bytecount", QJsonObject{{"in", "0"}, {"out", "0"}}}}}));
        QCOMPARE(ui->saseSubLabel->text(), QString("3 KB Data Secured"));
        QVERIFY(deliver({{{"code", 0}, {"state", 1}}}));
        // Read after the change of state, which may itself alter the card. What follows then tests
        // only whether a volume is ignored while not connected.
        const double stored = m_window->bytesSecured();
        const QString shown = ui->saseSubLabel->text();
        QVERIFY(deliver({{{"code", 2}, {"bytecount", QJsonObject{{"in", "7000"}, {"out", "0"}}}}}));
        QCOMPARE(m_window->bytesSecured(), stored);
        QCOMPARE(ui->saseSubLabel->text(), shown);
    }

    void theCorePausesUnlessRegisteringOrInactive_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        // State 1 goes to 7, paused by the core; 5 and 6 are left alone.
        QTest::newRow("connecting") << 1 << 7;
        QTest::newRow("registering") << 5 << 5;
        QTest::newRow("inactive") << 6 << 6;
    }

    void theCorePausesUnlessRegisteringOrInactive()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        state(before);
        // Both flags start at the opposite of what is expected, so the checks below cannot pass on
        // old values.
        m_window->mPause = false;
        m_window->mConnectWanted = true;
        QVERIFY(deliver({{{"code", 8}}}));
        QCOMPARE(m_window->guiStateNow(), after);
        // The flags change in all three rows, even where the state stays as it was.
        QVERIFY(m_window->mPause);
        QVERIFY(!m_window->mConnectWanted);
        if (after == MainWindow::guiStateCorePaused)
            QCOMPARE(ui->saseSubLabel->text(), QString("Paused by Administrator"));
        // The window is shared, so the pause must not reach the next test.
        m_window->mPause = false;
        m_window->mConnectWanted = true;
    }

    void theIdentityLevelRefreshesTheCard()
    {
        state(MainWindow::guiStateConnecting);
        QVERIFY(deliver({{{"code", 27}, {"state", 2}, {"email", "ada@example.net"}}}));
        QCOMPARE(ui->mfaStateLabel->text(), QString("Verified"));
        QVERIFY(ui->mfaStateSubLabel->text().startsWith("ada@example.net "));
        WidgetLog::flush();
        // Counted after the first report, which may have caused a reload of its own.
        const int reloads = static_cast<int>(WidgetLog::text().count("Loading shortcuts force is 1"));
        // The same level: the card only.
        QVERIFY(deliver({{{"code", 27}, {"state", 2}, {"email", "bob@example.net"}}}));
        QVERIFY(ui->mfaStateSubLabel->text().startsWith("bob@example.net "));
        WidgetLog::flush();
        QCOMPARE(WidgetLog::text().count("Loading shortcuts force is 1"), reloads);
        QVERIFY(deliver({{{"code", 27}, {"state", 1}, {"email", ""}}}));
        QCOMPARE(ui->mfaStateSubLabel->text(), QString("Click to Verify Your Identity"));
        QVERIFY(!ui->mfaArrowWidget->isHidden());
        // Going from level 2 to 1 reloads the shortcuts, whereas the new address at level 2 only
        // changed the card.
        QVERIFY(WidgetLog::waitFor("Loading shortcuts force is 1", reloads + 1));
        QCOMPARE(m_window->authLevel(), 1);
    }

    void theConfirmationsOpenTheirQuestions_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("page");
        // The last column is the page of the confirm panel: 0 for the pause, 1 for LAN ZeroTrust
        // and 2 for the exit.
        QTest::newRow("tray exit") << "exit"
                                   << "exit triggered, setting gui state to confirming exit" << 2;
        QTest::newRow("toggle off") << "toggle"
                                    << "confirming pause" << 0;
        QTest::newRow("lan zero trust") << "lzt"
                                        << "Confirmring disable LAN ZeroTrust" << 1;
    }

    void theConfirmationsOpenTheirQuestions()
    {
        QFETCH(QString, how);
        QFETCH(QString, line);
        QFETCH(int, page);
        QVERIFY(connected());
        closeMenuAndPanels();
        // Places the menu at its open position, so that the question has to close it.
        m_window->mMenu->move(4, 60);
        WidgetLog::flush();
        const int lines = static_cast<int>(WidgetLog::text().count(line));
        if (how == "exit")
            TrayIconManager::instance()->menu()->actions().last()->trigger();
        else if (how == "toggle")
            ui->saseEnableToolButton->setChecked(false);
        else
            call("confirmDisableLZT");
        QVERIFY(WidgetLog::waitFor(line, lines + 1));
        QVERIFY(m_window->isVisible());
        QVERIFY(m_window->mConfirm->isVisible());
        // An open menu slides out first.
        QVERIFY(QTest::qWaitFor([&] { return m_window->mMenu->x() == -648; }, 20000));
        QCOMPARE(m_window->mConfirm->findChild<QStackedWidget*>()->currentIndex(), page);
        closeMenuAndPanels();
    }

    void theEndOfAPauseTurnsTheToggleOn()
    {
        QVERIFY(connected());
        // With signals on, switching off would open the question about pausing. Blocked, only the
        // button changes, as if the pause had begun earlier.
        ui->saseEnableToolButton->blockSignals(true);
        ui->saseEnableToolButton->setChecked(false);
        ui->saseEnableToolButton->blockSignals(false);
        m_window->mPause = true;
        WidgetLog::flush();
        const int toggles = static_cast<int>(WidgetLog::text().count("saseToolButtonToggled: checked is 1"));
        call("checkEnabledToolButton");
        QVERIFY(WidgetLog::waitFor("saseToolButtonToggled: checked is 1", toggles + 1));
        // Switching the button on runs the toggle handler, and by the end of that path the pause
        // flag is clear.
        QVERIFY(!m_window->mPause);
        // Already on: no toggle handler runs, the flag is cleared here.
        m_window->mPause = true;
        call("checkEnabledToolButton");
        QVERIFY(WidgetLog::waitFor("Setting mPause to false in checkEnabledToolButton"));
        QVERIFY(!m_window->mPause);
        // Still only the one toggle from the first call: the second found the button on and left
        // it.
        QCOMPARE(WidgetLog::text().count("saseToolButtonToggled: checked is 1"), toggles + 1);
        closeMenuAndPanels();
    }

    void theQuotesArePlain()
    {
        QCOMPARE(MainWindow::normalizeQuotes(QString::fromUtf8("it\u2019s")), QString("it's"));
        QCOMPARE(MainWindow::normalizeQuotes(QString::fromUtf8("\u201Cno\u201D \u275Bx\u275C \u275Dy\u275E \u2018z")),
                 QString("\"no\" 'x' \"y\" 'z"));
        // One character becomes three here, so the result can be longer than the input.
        QCOMPARE(MainWindow::normalizeQuotes(QString::fromUtf8("wait\u2026")), QString("wait..."));
        QCOMPARE(MainWindow::normalizeQuotes("plain 'text'"), QString("plain 'text'"));
    }

    void theTunnelCardHoversAndOpensItsBack()
    {
        QVERIFY(connected());
        call("showWindow");
        QVERIFY(!m_window->mCardBack->isVisible());
        send(ui->saseFrame, QEvent::Enter);
        // Hovering deepens the shadow to alpha 102 and blur 10; at rest it is 63 and 2.
        QCOMPARE(shadowOf(ui->saseFrame).alpha, 102);
        QCOMPARE(shadowOf(ui->saseFrame).blur, 10.0);
        QCOMPARE(m_window->cursor().shape(), Qt::PointingHandCursor);
        send(ui->saseFrame, QEvent::Leave);
        QCOMPARE(shadowOf(ui->saseFrame).alpha, 63);
        QCOMPARE(shadowOf(ui->saseFrame).blur, 2.0);
        release(ui->saseFrame);
        QVERIFY(m_window->mCardBack->isVisible());
        // Opening the back flattens all four cards, not only the one that was clicked.
        for (QWidget* card : {static_cast<QWidget*>(ui->saseFrame), static_cast<QWidget*>(ui->endpointFrame),
                              static_cast<QWidget*>(ui->lztFrame), static_cast<QWidget*>(ui->siemFrame)})
            QCOMPARE(shadowOf(card).blur, 0.0);
        // While the back is open the cards stay flat.
        send(ui->saseFrame, QEvent::Enter);
        QCOMPARE(shadowOf(ui->saseFrame).blur, 0.0);
        release(ui->endpointFrame);
        QCOMPARE(shadowOf(ui->endpointFrame).blur, 0.0);
        m_window->mCardBack->hide();
        // The card was left flat, and a Leave event gives it its resting shadow back for the tests
        // that follow.
        send(ui->saseFrame, QEvent::Leave);
    }

    void anInactiveEndpointCardIgnoresThePointer()
    {
        m_window->mEndpointCardActive = false;
        // Starts from a blur of 0, a value that neither hovering (10) nor leaving (2) sets, so any
        // reaction to the pointer would show.
        applyFlat(ui->endpointFrame);
        send(ui->endpointFrame, QEvent::Enter);
        QCOMPARE(shadowOf(ui->endpointFrame).blur, 0.0);
        release(ui->endpointFrame);
        QVERIFY(!m_window->mCardBack->isVisible());
        // The same card with the flag on now reacts, which shows that the flag was what held it
        // back.
        m_window->mEndpointCardActive = true;
        send(ui->endpointFrame, QEvent::Enter);
        QCOMPARE(shadowOf(ui->endpointFrame).blur, 10.0);
        send(ui->endpointFrame, QEvent::Leave);
        QCOMPARE(shadowOf(ui->endpointFrame).blur, 2.0);
    }

    void theIdentityCardReactsAtLevelOneOnly_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<qreal>("blur");
        // Only level 1 deepens the shadow to 10. At 0 and 2 the card keeps its resting 2, since
        // there is nothing to click for.
        QTest::newRow("unavailable") << 0 << 2.0;
        QTest::newRow("possible") << 1 << 10.0;
        QTest::newRow("verified") << 2 << 2.0;
    }

    void theIdentityCardReactsAtLevelOneOnly()
    {
        QFETCH(int, level);
        QFETCH(qreal, blur);
        m_window->mAuthLevel = level;
        // Brings the shadow to rest first, so the blur after Enter does not depend on the previous
        // row.
        send(ui->mfaFrame, QEvent::Leave);
        send(ui->mfaFrame, QEvent::Enter);
        QCOMPARE(shadowOf(ui->mfaFrame).blur, blur);
        // Counts the web pages opened so far in the journal of commands. The journal keeps earlier
        // entries, hence the comparison with a count taken before the click.
        const auto browser = [] { return static_cast<int>(WindowHarness::commandJournal().count("open https://")); };
        const int shows = browser();
        release(ui->mfaFrame);
        QVERIFY(WidgetLog::waitFor(QStringLiteral("MFA clicked, auth level %1").arg(level)));
        QCOMPARE(browser(), shows + (level == 1 ? 1 : 0));
        // Ends any polling for the identity that the click started, so it does not run on into the
        // next row.
        QVERIFY(QMetaObject::invokeMethod(m_window, "stopPollIdentityTimer", Qt::DirectConnection));
        send(ui->mfaFrame, QEvent::Leave);
        QCOMPARE(shadowOf(ui->mfaFrame).blur, 2.0);
        m_window->mAuthLevel = 1;
    }

    void minimisingIsRemembered()
    {
        const AppSettings user(AppSettings::Scope::User);
        // Removed first, so that the check after maximising can show that nothing was written.
        user.remove("WindowMinimized");
        m_window->setWindowState(Qt::WindowMaximized);
        QCOMPARE(userValue("WindowMinimized"), QString("<none>"));
        m_window->setWindowState(Qt::WindowMinimized);
        QCOMPARE(userValue("WindowMinimized"), QString("true"));
        m_window->setWindowState(Qt::WindowNoState);
        // Leaving the minimised state writes false; the value is not removed.
        QCOMPARE(userValue("WindowMinimized"), QString("false"));
    }

    void closingWhileConnectedGoesToTheTray()
    {
        // The scripted tunnel was up: only the test core may bring it up
        // again, and only after the client has let go of the scripted peer.
        QVERIFY(deliver({{{"code", 0}, {"state", 0}}}));
        QCOMPARE(m_window->mVpnState, int(VPNServiceManager::Disconnected));
        m_peer.reset();
        VPNServiceManager* client = VPNServiceManager::instance();
        // Starting the installed core earlier could leave the client attached to the old peer.
        QVERIFY(QTest::qWaitFor([&] { return !client->isConnectedToCore(); }, 30000));
        InstalledCore core("kyvcore_testconn");
        QVERIFY(core.started());
        QVERIFY(QTest::qWaitFor([&] { return client->isConnectedToCore(); }, 30000));
        // Asks for the state instead of waiting for a report; the answer has to bring the window
        // to connected, on which the outcome of closing depends.
        client->sendStatusRequest();
        QVERIFY(QTest::qWaitFor([&] { return m_window->mVpnState == VPNServiceManager::Connected; }, 60000));
        call("showWindow");
        // With the old value gone, the true found below must come from this close.
        AppSettings(AppSettings::Scope::User).remove("WindowHidden");
        QCloseEvent event;
        QCoreApplication::sendEvent(m_window, &event);
        // A close event starts out accepted. The window refuses it, so Qt does not close it, and
        // hides itself instead.
        QVERIFY(!event.isAccepted());
        QVERIFY(!m_window->isVisible());
        QVERIFY(TrayIconManager::instance()->lastBalloonText().endsWith(" is still keeping you secure in the background"));
        QCOMPARE(userValue("WindowHidden"), QString("true"));
        // The position is stored in the text form that QSettings uses for a point.
        QVERIFY(userValue("pos").startsWith("@Point("));
    }

    void closingDuringAPauseNamesTheMinutesLeft()
    {
        m_peer = WindowHarness::connectPeer();
        QVERIFY(m_peer);
        QVERIFY(deliver({{{"code", 0}, {"state", 0}}}));
        state(MainWindow::guiStateDisconnected);
        QTimer pause;
        pause.setSingleShot(true);
        // 59 times 60000 plus 59000 is 3599000 ms, one second short of an hour. The balloon must
        // say 59 minutes, so the rest is cut off; rounding would give 60.
        pause.start(59 * 60000 + 59000);
        m_window->mPauseTimer = &pause;
        m_window->mPause = true;
        call("showWindow");
        QCloseEvent event;
        QCoreApplication::sendEvent(m_window, &event);
        // The timer lives in this function and the window in the whole suite, so the pointer and
        // the flag are reset before a failed check can leave the function.
        m_window->mPauseTimer.clear();
        m_window->mPause = false;
        QVERIFY(!event.isAccepted());
        QVERIFY2(TrayIconManager::instance()->lastBalloonText().endsWith(" will continue running and resume in 59 minutes"),
                 qPrintable(TrayIconManager::instance()->lastBalloonText()));
    }

    // Last: the user's exit ends this process's window.
    void closingOnThePinPageEndsTheProgram()
    {
        state(MainWindow::guiStateRegistering);
        // Page 1 is the registration page, from which closing ends the program instead of going to
        // the tray.
        QCOMPARE(ui->stackedWidget->currentIndex(), 1);
        call("showWindow");
        m_peer.reset();
        // The exit closes the log, so its file is named before.
        std::ifstream log(kyv::platform::WinPath::toHost(KYVLogger::getLogFilePath()), std::ios::binary);
        QCloseEvent event;
        QCoreApplication::sendEvent(m_window, &event);
        // The event stays accepted here, in contrast to the two closing tests above.
        QVERIFY(event.isAccepted());
        QVERIFY(MainWindow::isExiting());
        std::stringstream text;
        text << log.rdbuf();
        const QString written = QString::fromStdString(text.str());
        QVERIFY(written.contains("User requested shutdown. Exiting"));
        QVERIFY(written.contains("MainWindow::shutDown called"));
    }

private:
    static void applyFlat(QWidget* card)
    {
        auto* effect = new QGraphicsDropShadowEffect(card);
        // An effect with no blur, not a missing one: shadowOf reports 0 for this and -1 for none.
        // The card takes ownership of the effect and deletes the one it had.
        effect->setBlurRadius(0);
        card->setGraphicsEffect(effect);
    }
};

// The closing test ends the window's life, so a suite that uses the window cannot follow in the
// same process. The result is zero when no test failed.
int runMainWindowTest(int argc, char** argv)
{
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "MainWindowTest.moc"
