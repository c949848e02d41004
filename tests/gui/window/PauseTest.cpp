/*
 * Feeds the one shared MainWindow with records from a scripted core and reads back the commands
 * that core received. A peer's command list keeps growing, so a count is judged against one taken
 * earlier, once commands still on their way have landed. running() puts the pause and connect
 * flags back for the slots that depend on them. The reconnect slot drops the peer and connects
 * another, and the slots after it talk to the new one.
 */
#include "WidgetLog.h"
#include "WindowHarness.h"

#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/CardBackWidget.h"
#include "gui/GuiTexts.h"
#include "gui/MainWindow.h"
#include "gui/Ui_MainWindow.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

// The tunnel pause, the start-paused notice, what a reconnect to the core
// sends, a second program's messages and the panel buttons, against a
// scripted core.
class PauseTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedCore> m_peer;
    MainWindow* m_window = nullptr;
    Ui_MainWindow* ui = nullptr;

    bool deliver(const QList<QJsonObject>& records) { return WindowHarness::deliver(*m_peer, records); }
    QList<QJsonObject> commands(int cmd) const
    {
        QList<QJsonObject> found;
        // A record without a "cmd" reads as -1, so it cannot pass for command 0.
        for (const QJsonObject& command : m_peer->commands())
            if (command.value("cmd").toInt(-1) == cmd)
                found << command;
        return found;
    }
    void running()
    {
        m_window->mPause = false;
        m_window->mConnectWanted = true;
        m_window->mStartPaused = false;
        m_window->mStartPausedKnown = false;
        m_window->dropPauseTimer();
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
        // The window is not destroyed here, so the flags and the length of a minute are put back
        // for whatever uses it next.
        running();
        MainWindow::setPauseMinuteMs(60000);
        m_peer.reset();
    }

    void aTimedPauseStopsTheTunnelAndEndsByItself()
    {
        running();
        QVERIFY(deliver({{{"code", 0}, {"state", 2}}}));
        // A minute of 20 ms makes the 30-minute pause run out after about 600 ms, while the core
        // is still told 30.
        MainWindow::setPauseMinuteMs(20);
        m_window->pauseVPN(30);
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateDisconnecting));
        QVERIFY(m_window->mPause);
        QVERIFY(QTest::qWaitFor([&] { return !commands(2).isEmpty(); }, 10000));
        QCOMPARE(commands(2).last().value("minutes").toInt(), 30);
        QVERIFY(QTest::qWaitFor([&] { return !m_window->mPause; }, 20000));
        QVERIFY(ui->saseEnableToolButton->isChecked());
    }

    void aPauseUntilRestartHasNoTimer()
    {
        running();
        const int before = commands(2).size();
        m_window->pauseVPN(-1);
        QVERIFY(QTest::qWaitFor([&] { return commands(2).size() == before + 1; }, 10000));
        QCOMPARE(commands(2).last().value("minutes").toInt(), -1);
        // Either no timer was ever made or it is stopped; both mean that time alone cannot end
        // this pause.
        QVERIFY(!m_window->mPauseTimer || !m_window->mPauseTimer->isActive());
    }

    void aCoreThatStartedPausedIsNotToldAgain()
    {
        running();
        QVERIFY(deliver({{{"code", 25}, {"state", 1}}}));
        // The second record, with state 0, does not clear the notice: mStartPaused is still set
        // and no connection is wanted.
        QVERIFY(deliver({{{"code", 25}, {"state", 0}}}));
        QVERIFY(m_window->mStartPaused);
        QVERIFY(!m_window->mConnectWanted);
        // Commands still on their way must land before the count, or they would look like the
        // pause's own.
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        const int before = commands(2).size();
        m_window->pauseVPN(10);
        QCOMPARE(m_window->guiStateNow(), int(MainWindow::guiStateDisconnected));
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(commands(2).size(), before);
    }

    void aReconnectAsksForALostRegistrationResult()
    {
        running();
        m_window->mGuiState = MainWindow::guiStateDisconnected;
        QMetaObject::invokeMethod(m_window, "setGUIState", Qt::DirectConnection, Q_ARG(MainWindow::guiState, MainWindow::guiStateRegistering));
        // The registering state, a filled PIN and a disabled save button stand for a registration
        // whose answer never came.
        ui->pinLineEdit->setText("123456");
        ui->saveButton->setEnabled(false);
        // The old peer has to be gone and its loss noticed before a new one is connected. The new
        // peer's list then starts empty, so the first two commands of the reconnect can be checked
        // by position.
        m_peer.reset();
        VPNServiceManager* client = VPNServiceManager::instance();
        QVERIFY(QTest::qWaitFor([&] { return !client->isConnectedToCore(); }, 30000));
        m_peer = WindowHarness::connectPeer();
        QVERIFY(m_peer);
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        const QList<QJsonObject> sent = m_peer->commands();
        QVERIFY(sent.size() >= 2);
        QCOMPARE(sent[0].value("cmd").toInt(), 17);
        QCOMPARE(sent[1].value("cmd").toInt(), 18);
        ui->saveButton->setEnabled(true);
    }

    void aSecondStartsMessagesAreObeyed()
    {
        running();
        const int level = Log::logLevel();
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        int before = commands(4).size();
        // With a digit the level is set and marked as the user's choice, and two commands 4 go
        // out; the bare "loglevel" further down sends one and leaves the level alone.
        m_window->messageReceived("loglevel3");
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(Log::logLevel(), 3);
        QVERIFY(Log::levelSetByUser());
        QCOMPARE(commands(4).size(), before + 2);
        QCOMPARE(commands(4).last().value("level").toInt(-1), 3);
        Log::setLogLevel(level, true);

        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        before = commands(4).size();
        m_window->messageReceived("loglevel");
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(commands(4).size(), before + 1);
        QCOMPARE(Log::logLevel(), level);

        m_window->mPause = true;
        {
            const QSignalBlocker quiet(ui->saseEnableToolButton);
            ui->saseEnableToolButton->setChecked(false);
        }
        // Counted before the paused "reconnect" but compared after both: a total of one more shows
        // that the paused one sends no command 10 and the second sends it.
        const int reconnects = commands(10).size();
        // The toggle's own handler resumes; here it is only seen checked.
        {
            const QSignalBlocker quiet(ui->saseEnableToolButton);
            m_window->messageReceived("reconnect");
        }
        QVERIFY(ui->saseEnableToolButton->isChecked());
        m_window->mPause = false;
        QVERIFY(deliver({{{"code", 0}, {"state", 2}}}));
        m_window->messageReceived("reconnect");
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(commands(10).size(), reconnects + 1);
        m_window->messageReceived("something else");
    }

    void thePanelButtons()
    {
        m_window->onNotificationCountChanged(3);
        QVERIFY(!m_window->mNotificationBadge->isHidden());
        QCOMPARE(m_window->mNotificationBadge->text(), QString("3"));
        m_window->onNotificationCountChanged(0);
        QVERIFY(m_window->mNotificationBadge->isHidden());

        ui->utilityToolButton->setChecked(true);
        QVERIFY(!m_window->mCardBack->isHidden());
        QCOMPARE(m_window->mCardBack->findChild<QStackedWidget*>()->currentIndex(), 3);
        m_window->onCardBackClosed();
        QVERIFY(!ui->utilityToolButton->isChecked());
        // Closing has unchecked the button, so it is checked again first; otherwise
        // setChecked(false) would change nothing and no toggle would reach the window.
        ui->utilityToolButton->setChecked(true);
        ui->utilityToolButton->setChecked(false);
        QVERIFY(m_window->mCardBack->isHidden());

        ui->bottomStackedWidget->setCurrentIndex(1);
        m_window->onFTUClosed();
        QCOMPARE(ui->bottomStackedWidget->currentIndex(), 0);
    }
};

int runPauseTest(int argc, char** argv)
{
    PauseTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "PauseTest.moc"
