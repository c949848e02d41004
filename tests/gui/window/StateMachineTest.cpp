/*
 * Drives one MainWindow through its GUI states and checks the widgets, the commands sent back and
 * the log after each step. State changes come either from JSON records that a scripted peer
 * delivers, or from direct calls to the window's slots. The slots share the window, the peer and
 * the stored settings, and Qt Test runs them in declaration order, so each starts from what the
 * one before left. Near the end the peer is dropped and an installed test core takes its place;
 * the exiting state comes last because the window does not leave it.
 */
#include "InstalledCore.h"
#include "WidgetLog.h"
#include "WindowHarness.h"

#include "gui/GuiTexts.h"
#include "gui/MainWindow.h"
#include "gui/TrayIconManager.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WhiteLabel.h"
#include "platform/registry/AppSettings.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QtTest>

using kyv::platform::AppSettings;

namespace {

// QIcon has no equality operator, so icons are compared as pixels. The fixed size and format
// matter because QImage counts images of different size or format as unequal.
QImage picture(const QIcon& icon)
{
    return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Text that does not parse as a JSON array gives an empty list, and an element that is not an
// object becomes an empty one.
QList<QJsonObject> records(const QString& text)
{
    QList<QJsonObject> list;
    for (const QJsonValue& each : QJsonDocument::fromJson(text.toUtf8()).array())
        list << each.toObject();
    return list;
}

} // namespace

// The window's GUI state driven from a scripted core and from the core's
// test build whose tunnels come up; the window stays in the tray.
class StateMachineTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedCore> m_peer;
    // Borrowed from MainWindow::instance() and never deleted here; null until initTestCase has
    // run, as is ui.
    MainWindow* m_window = nullptr;
    Ui_MainWindow* ui = nullptr;

    // Calls the slot by name, so its C++ access level does not matter. The direct connection runs
    // it before request() returns, so callers can check the widgets at once. It takes an int
    // because the data rows hold plain state numbers.
    void request(int state)
    {
        QMetaObject::invokeMethod(m_window, "setGUIState", Qt::DirectConnection,
                                  Q_ARG(MainWindow::guiState, static_cast<MainWindow::guiState>(state)));
    }
    QString toggle() const
    {
        // Uses isHidden() because isVisible() is false for every child of a window that is not
        // shown. Each flag prints as 1 or 0, so "101" means shown, unchecked and enabled.
        const QToolButton* button = ui->saseEnableToolButton;
        return QString("%1%2%3").arg(!button->isHidden()).arg(button->isChecked()).arg(button->isEnabled());
    }
    bool headerActive() const { return ui->saseGradientWidget->styleSheet() == kCardHeaderGradientStyle; }
    // The commands sent since the first `from` of this connection.
    QStringList commandsSince(int from) const
    {
        // The last command on record is left out, so one more must have arrived after those of
        // interest. With from at 5 and 8 commands recorded, the result holds the numbers at
        // indexes 5 and 6. A command without a number reads as 0.
        QStringList sent;
        const QList<QJsonObject> all = m_peer->commands();
        for (int i = from; i < all.size() - 1; ++i)
            sent << QString::number(all.at(i).value("cmd").toInt());
        return sent;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(AppSettings(AppSettings::Scope::Machine).setValue("UDID", "5f0e1c2a-test-device"));
        // A mark left by an earlier run would stand in the way of the walkthrough that
        // theStatusPageWaitsForTheSubscription expects.
        AppSettings(AppSettings::Scope::User).remove("FTUDone");
        m_peer = WindowHarness::connectPeer();
        QVERIFY(m_peer);
        m_window = MainWindow::instance();
        QVERIFY(MainWindow::instanceExists());
        ui = m_window->form();
        // Asking again must return the same window, since all slots work on this one pointer.
        QCOMPARE(MainWindow::instance(), m_window);
    }
    // The peer is already gone if theTunnelComesUpWithTheTestCore ran; resetting an empty pointer
    // does nothing.
    void cleanupTestCase() { m_peer.reset(); }

    void itStartsSettingUpInTheTray()
    {
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateSettingUp));
        QVERIFY(!m_window->isVisible());
        // Page numbers expected in this test: 3 while starting up, 0 for the status, 1 for
        // registering, 2 for inactive and 4 for the IP failure.
        QCOMPARE(ui->stackedWidget->currentIndex(), 3);
        QCOMPARE(ui->gifCopyLabel->text(), kStartingUpText);
        QCOMPARE(ui->saseSubLabel->text(), QString("Securing Data"));
        QVERIFY(ui->saseEnableToolButton->isHidden());
        QCOMPARE(m_window->windowTitle(), WhiteLabel::instance()->applicationName());
        // The first accepted state gave the tray its connecting image.
        TrayIconManager* tray = TrayIconManager::instance();
        QCOMPARE(picture(tray->trayIcon()->icon()), picture(QIcon(":/images/whitelabel/connecting-tray.png")));
        QCOMPARE(picture(m_window->windowIcon()), picture(QIcon(":/images/whitelabel/connecting-tray.png")));
    }

    void theStatusPageWaitsForTheSubscription()
    {
        // The state moves to connecting at once, but the page stays at 3 until a code 31 record
        // has come and another state follows it.
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 0}, {"state", 1}}}));
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateConnecting));
        QCOMPARE(ui->stackedWidget->currentIndex(), 3);
        QCOMPARE(ui->saseSubLabel->text(), kFindingFastestLocationText);
        // An unusable document counts as received: the next state shows the page.
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 31}, {"data", "{}"}}}));
        QCOMPARE(ui->stackedWidget->currentIndex(), 3);
        // The same state as before is enough to switch the page, so a repeated code 0 record is
        // still acted on.
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 0}, {"state", 1}}}));
        QCOMPARE(ui->stackedWidget->currentIndex(), 0);
        // The walkthrough, once per user.
        QCOMPARE(ui->bottomStackedWidget->currentIndex(), 1);
        QVERIFY(AppSettings(AppSettings::Scope::User).contains("FTUDone"));
    }

    void theStatesFollowTheCore_data()
    {
        // State requested before the records are delivered; a negative value leaves the window as
        // the previous row left it.
        QTest::addColumn<int>("before");
        QTest::addColumn<QString>("sent");
        QTest::addColumn<int>("after");
        QTest::addColumn<int>("page");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("toggle"); // visible, checked, enabled
        QTest::addColumn<bool>("active");
        // Command numbers joined by spaces. Every row expects none, so no state change here may
        // send anything to the core.
        QTest::addColumn<QString>("commands");
        // Log text that must turn up one more time during the row; an empty string skips the
        // check.
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("verified");
        const int keep = -1;
        // The rows run in order on the one window: the status word is
        // remembered from row to row.
        QTest::newRow("the first word 9 is a repeat") << 1 << R"([{"code":1,"state":9}])" << 1 << 0 << kFindingFastestLocationText << "111" << false << ""
                                                      << "vpnStateWordChanged got duplicate, ignoring:9" << true;
        QTest::newRow("word 4 applies routes") << 1 << R"([{"code":1,"state":4}])" << 12 << 0 << kApplyingRoutesText << "111" << false << ""
                                               << "" << true;
        // Needs the 12 left by the row above: word 1 would mean connecting, and the window must
        // not fall back to it from there.
        QTest::newRow("12 then word 1 stays 12") << keep << R"([{"code":1,"state":1}])" << 12 << 0 << kApplyingRoutesText << "111" << false << ""
                                                 << "discarding extra switch to connecting, we are almost done" << true;
        QTest::newRow("word 5 applies routes") << 1 << R"([{"code":1,"state":5}])" << 12 << 0 << kApplyingRoutesText << "111" << false << ""
                                               << "" << true;
        // The request puts the GUI state back to 1 but leaves the remembered word at 5, so the
        // record that led to 12 one row earlier now changes nothing.
        QTest::newRow("a repeated word is ignored") << 1 << R"([{"code":1,"state":5}])" << 1 << 0 << kFindingFastestLocationText << "111" << false << ""
                                                    << "vpnStateWordChanged got duplicate, ignoring:5" << true;
        QTest::newRow("word 6 is connected") << 1 << R"([{"code":1,"state":6}])" << 2 << 0 << "Connected"
                                             << "111" << true << ""
                                             << "" << true;
        QTest::newRow("words above 7 are left alone") << keep << R"([{"code":1,"state":8}])" << 2 << 0 << "Connected"
                                                      << "111" << true << ""
                                                      << "" << true;
        // The only row where the toggle ends up hidden, unchecked and disabled.
        QTest::newRow("7 refuses 0") << 7 << R"([{"code":0,"state":8}])" << 7 << 0 << "Paused by Administrator"
                                     << "000" << false << ""
                                     << "" << true;
        // The empty commands column matters here: the window stays at 1 and must not ask the core
        // to connect.
        QTest::newRow("disconnected before the start-paused notice") << 1 << R"([{"code":0,"state":0}])" << 1 << 0 << kFindingFastestLocationText << "111" << false << ""
                                                                     << "Not telling core to connect yet since we don't know if startPaused is set or not yet" << true;
        QTest::newRow("pausing") << 1 << R"([{"code":0,"state":3}])" << 3 << 0 << kDisconnectingText << "101" << false << ""
                                 << "" << true;
        QTest::newRow("verify failed") << 1 << R"([{"code":6,"state":0}])" << 6 << 2 << "Inactive"
                                       << "111" << false << ""
                                       << "Setting current index to inactive page" << false;
        // Two records in one delivery, a code 0 state and a new word, and neither may leave the
        // inactive page while verified() is false.
        QTest::newRow("the inactive page holds") << keep << R"([{"code":0,"state":1},{"code":1,"state":3}])" << 6 << 2 << "Inactive"
                                                 << "111" << false << ""
                                                 << "" << false;
        // Relies on the failed verification from the rows above; this record alone brings back
        // both verified() and the status page.
        QTest::newRow("verify passes") << keep << R"([{"code":6,"state":1}])" << 1 << 0 << kFindingFastestLocationText << "111" << false << ""
                                       << "" << true;
        // Only the page changes: the sub label keeps the connecting text set by the request for
        // state 1.
        QTest::newRow("ip failure") << 1 << R"([{"code":9}])" << 8 << 4 << kFindingFastestLocationText << "111" << false << ""
                                    << "" << true;
        QTest::newRow("cleaning up") << 1 << R"([{"code":16}])" << 10 << 0 << kCleaningUpHtml << "111" << false << ""
                                     << "" << true;
        // Reaches the same state 2 as word 6 does, this time through a code 0 record.
        QTest::newRow("the tunnel up") << 1 << R"([{"code":0,"state":2}])" << 2 << 0 << "Connected"
                                       << "111" << true << ""
                                       << "" << true;
    }

    void theStatesFollowTheCore()
    {
        QFETCH(int, before);
        QFETCH(QString, sent);
        QFETCH(int, after);
        QFETCH(int, page);
        QFETCH(QString, text);
        QFETCH(QString, toggle);
        QFETCH(bool, active);
        QFETCH(QString, commands);
        QFETCH(QString, line);
        QFETCH(bool, verified);
        // Through a state that every one but the final leaves: 12 and 7
        // refuse some requests themselves.
        if (before >= 0) {
            request(MainWindow::guiStateDisconnecting);
            request(before);
        }
        // Commands caused by the requests above must be in before the count is taken, or they
        // would be blamed on the records.
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        const int from = static_cast<int>(m_peer->commands().size());
        WidgetLog::flush();
        // The log keeps the lines of earlier rows, so the check below asks for one more than this
        // count rather than for mere presence.
        const int lines = line.isEmpty() ? 0 : static_cast<int>(WidgetLog::text().count(line));
        QVERIFY(WindowHarness::deliver(*m_peer, records(sent)));
        QCOMPARE(m_window->guiStateNow(), after);
        QCOMPARE(ui->stackedWidget->currentIndex(), page);
        QCOMPARE(ui->saseSubLabel->text(), text);
        // The fetched local hides the member function of the same name, hence the explicit this.
        QCOMPARE(this->toggle(), toggle);
        QCOMPARE(headerActive(), active);
        QCOMPARE(!ui->saseRefreshToolButton->isHidden(), after == MainWindow::guiStateConnected);
        // Settled again before reading, because commandsSince() leaves out the last command
        // recorded.
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(commandsSince(from).join(' '), commands);
        QCOMPARE(m_window->verified(), verified);
        if (!line.isEmpty())
            QVERIFY(WidgetLog::waitFor(line, lines + 1));
    }

    void theIPFailureTextNamesTheProgram()
    {
        request(MainWindow::guiStateIPFailure);
        const QString name = WhiteLabel::instance()->applicationName();
        QCOMPARE(name, QString("Orbit Access"));
        QVERIFY2(ui->ipFailureLabel->text().contains("ensure that " + name + " has outbound connection access"),
                 qPrintable(ui->ipFailureLabel->text()));
        // A leftover %1 would mean the name was never filled in.
        QVERIFY(!ui->ipFailureLabel->text().contains("%1"));
    }

    void thePinComesFromTheClipboard_data()
    {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<bool>("taken");
        QTest::newRow("4 characters") << "4821" << true;
        QTest::newRow("5 characters") << "48213" << false;
        QTest::newRow("6 characters") << "482137" << true;
    }

    void thePinComesFromTheClipboard()
    {
        QFETCH(QString, clipboard);
        QFETCH(bool, taken);
        // Each row ends in the registering state, so the next must go back to inactive before it
        // clicks.
        request(MainWindow::guiStateInactive);
        // Text left from the 4 character row could otherwise show up in the 5 character row, which
        // expects an empty field.
        ui->pinLineEdit->clear();
        QGuiApplication::clipboard()->setText(clipboard);
        ui->pinButton->click();
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateRegistering));
        QCOMPARE(ui->stackedWidget->currentIndex(), 1);
        QCOMPARE(ui->pinLineEdit->text(), taken ? clipboard : QString());
        QCOMPARE(ui->saveButton->isEnabled(), taken);
        QCOMPARE(ui->saveButton->text(), QString("Register"));
    }

    void aCoreResetAsksForTheState()
    {
        request(MainWindow::guiStateDisconnected);
        const QString reset = "Setting state to connecting in mainWindow::resetStatus";
        WidgetLog::flush();
        const int resets = static_cast<int>(WidgetLog::text().count(reset));
        const int connections = m_peer->connections();
        m_peer->client()->abort();
        // A higher connection count proves this is a new connection, and the greeting shows that
        // the client has spoken on it.
        QVERIFY(QTest::qWaitFor([&] { return m_peer->connections() > connections && m_peer->greeting() >= 0; }, 20000));
        QVERIFY(WidgetLog::waitFor(reset, resets + 1));
        QVERIFY(QTest::qWaitFor([&] { return m_window->guiStateNow() == MainWindow::guiStateConnecting; }, 20000));
        // Command 0 must arrive after the reconnect. The default of -1 keeps a command without a
        // number from passing as 0.
        QVERIFY(QTest::qWaitFor([&] {
            for (const QJsonObject& command : m_peer->commands())
                if (command.value("cmd").toInt(-1) == 0)
                    return true;
            return false;
        },
                                20000));
    }

    void theTunnelComesUpWithTheTestCore()
    {
        request(MainWindow::guiStateDisconnected);
        // Counted before the peer goes: the reconnect may reach the test
        // core, and say Connecting, while the log is being flushed.
        WidgetLog::flush();
        const int connecting = static_cast<int>(WidgetLog::text().count("MainWindow::setGUIState called: Connecting"));
        m_peer.reset();
        VPNServiceManager* client = VPNServiceManager::instance();
        // Wait for the loss first; otherwise the later wait for a connection could be met by the
        // old one.
        QVERIFY(QTest::qWaitFor([&] { return !client->isConnectedToCore(); }, 30000));
        InstalledCore core("kyvcore_testconn");
        QVERIFY(core.started());
        QVERIFY(QTest::qWaitFor([&] { return client->isConnectedToCore(); }, 30000));
        client->sendStatusRequest();
        QVERIFY(QTest::qWaitFor([&] { return m_window->guiStateNow() == MainWindow::guiStateConnected; }, 60000));
        // The log's writer runs behind the window: the Connected line may
        // not be in the file yet when the state is.
        WidgetLog::flush();
        const QString log = WidgetLog::text();
        QVERIFY(log.count("MainWindow::setGUIState called: Connecting") > connecting);
        // lastIndexOf() gives -1 for a missing line, so this also fails when Connected was never
        // logged.
        QVERIFY(log.lastIndexOf("MainWindow::setGUIState called: Connecting") < log.lastIndexOf("MainWindow::setGUIState called: Connected"));
        QCOMPARE(ui->saseSubLabel->text(), QString("Connected"));
        QVERIFY(headerActive());
        QVERIFY(!ui->saseRefreshToolButton->isHidden());

        // The send waits for its bytes to go out, and a state notice the
        // core sent meanwhile is read in that wait: a Connected one shows
        // the button again at once. What the click did is in the log.
        ui->saseRefreshToolButton->click();
        QVERIFY(WindowHarness::waitForCoreLog(R"(Processing block of socket commands: {"cmd":10,)"));
        WidgetLog::flush();
        const QString after = WidgetLog::text();
        const qsizetype clicked = after.lastIndexOf("refreshToolButton clicked");
        // The two offsets come from separate reads of the log, which can be compared because text
        // is only added at its end. A missing click line gives -1 and fails here.
        QVERIFY(clicked > log.lastIndexOf("MainWindow::setGUIState called: Connected"));
        QVERIFY(after.indexOf("MainWindow::setGUIState called: Disconnecting", clicked) > clicked);
    }

    // Must stay the last slot, since no later request could move the window to another state.
    void exitingIsFinal()
    {
        request(MainWindow::guiStateExiting);
        QCOMPARE(ui->saseSubLabel->text(), QString("Exiting..."));
        QMetaObject::invokeMethod(m_window, "vpnStateChanged", Qt::DirectConnection,
                                  Q_ARG(VPNServiceManager::vpnState, VPNServiceManager::Connected));
        request(MainWindow::guiStateRegistering);
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateExiting));
        // One line for the state notice and one for the request; both must be refused.
        QVERIFY(WidgetLog::waitFor("Not switching gui states because we are exiting", 2));
        // States 12 and 8 are reached in the table above but have no name of their own.
        QCOMPARE(MainWindow::guiStateToString(12), QString("Unknown"));
        QCOMPARE(MainWindow::guiStateToString(8), QString("Unknown"));
        QCOMPARE(MainWindow::guiStateToString(4), QString("Exiting application"));
    }
};

// Returns 0 when all checks pass. The caller must already have created the QApplication, as the
// test builds widgets.
int runStateMachineTest(int argc, char** argv)
{
    StateMachineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "StateMachineTest.moc"
