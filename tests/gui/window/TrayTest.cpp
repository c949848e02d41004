/*
 * Drives the process-wide tray icon through a scripted peer that plays the core, and compares the
 * menu, icon, tooltip, signals and balloon texts with what the records and clicks should cause.
 * Records go out through send(), which returns once the client has acknowledged a trailing marker,
 * so the checks can follow at once. Commands travel the other way, so they are counted only after
 * commandsSettled. The slots share one peer and one tray and run in the order they are declared,
 * which is why they put back the icon or the entry they changed.
 */
#include "WindowHarness.h"

#include "gui/TrayIconManager.h"
#include "gui/WhiteLabel.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QtTest>

namespace {

// QIcon has no equality operator, so icons are compared by their pixels. The fixed size and pixel
// format make two renderings of the same resource equal.
QImage picture(const QIcon& icon)
{
    return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage resource(const char* path)
{
    return picture(QIcon(path));
}

} // namespace

// The tray icon fed by a scripted core: the identity entry, the tooltip,
// the clicks and the balloons. Offscreen no tray hosts the icon, so the
// icon's own state is read.
class TrayTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedCore> m_peer;
    // The process-wide instance, not owned here: cleanup drops only the peer.
    TrayIconManager* m_tray = nullptr;

    // The index counts separators too: 0 is the program's name, 1 the separator, 2 the
    // authentication entry, 3 the details and 4 the exit.
    QAction* entry(int index) const { return m_tray->menu()->actions().at(index); }
    QAction* authEntry() const { return entry(2); }
    bool send(const QList<QJsonObject>& records) { return WindowHarness::deliver(*m_peer, records); }
    int signOuts() const
    {
        int count = 0;
        // Counts over all commands the peer has recorded, so the result is a running total. A
        // later check that still expects 1 proves that no second sign-out was sent.
        for (const QJsonObject& command : m_peer->commands())
            count += command.value("cmd").toInt() == 15;
        return count;
    }

private slots:
    void initTestCase()
    {
        m_peer = WindowHarness::connectPeer();
        // A null peer means the connection timed out. Failing here makes Qt Test skip the test
        // slots, which would otherwise dereference it.
        QVERIFY(m_peer);
        m_tray = TrayIconManager::instance();
        QVERIFY(TrayIconManager::exists());
    }
    void cleanupTestCase() { m_peer.reset(); }

    void itStartsDisconnectedWithItsMenu()
    {
        // Holds only before any record is delivered, so this slot has to stay first.
        QCOMPARE(m_tray->imagePath(), QString(":/images/whitelabel/disconnected-tray.png"));
        QCOMPARE(picture(m_tray->trayIcon()->icon()), resource(":/images/whitelabel/disconnected-tray.png"));
        QVERIFY(m_tray->trayIcon()->toolTip().isEmpty());
        QStringList texts;
        for (QAction* action : m_tray->menu()->actions())
            texts << (action->isSeparator() ? "-" : action->text());
        QCOMPARE(texts, QStringList({"KYV Connect", "-", "&Raise Authentication Level", "&Details", "Exit"}));
        QVERIFY(!authEntry()->isVisible());
        m_tray->setTrayIcon(7);
        QCOMPARE(m_tray->imagePath(), QString(":/images/whitelabel/connecting-tray.png"));
        m_tray->setTrayIcon(TrayIconManager::kDisconnectedImage);
    }

    void theAuthenticationLevelsDriveTheEntry()
    {
        // Read at run time, because the white label suite may have changed the name earlier in the
        // same process.
        const QString name = WhiteLabel::instance()->applicationName();
        QVERIFY(send({{{"code", 26}, {"state", 1}}}));
        QVERIFY(authEntry()->isVisible());
        // Both records travel in one delivery, so the checks see the result of the second, which
        // carries no email.
        QVERIFY(send({{{"code", 27}, {"state", 2}, {"email", "a@example.net"}}, {{"code", 27}, {"state", 2}}}));
        QCOMPARE(authEntry()->text(), QString("Verified | Sign Out"));
        QCOMPARE(m_tray->trayIcon()->toolTip(), name + ":  Verified");
        QCOMPARE(entry(0)->text(), name);
        QSignalSpy mfa(m_tray, &TrayIconManager::mfaTriggered);
        // While verified, the entry signs out: it sends command 15 and must not raise
        // mfaTriggered.
        authEntry()->trigger();
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(signOuts(), 1);
        QCOMPARE(mfa.count(), 0);

        QVERIFY(send({{{"code", 27}, {"state", 1}}}));
        QCOMPARE(authEntry()->text(), QString("&Raise Authentication Level"));
        QVERIFY(authEntry()->isVisible());
        // With state 1 the same entry asks for the prompt instead, so the signal count rises and
        // the sign-out count must not.
        authEntry()->trigger();
        QCOMPARE(mfa.count(), 1);
        // The wait matters for a negative check too: without it a wrongly sent sign-out could
        // still be on its way when the total is read.
        QVERIFY(WindowHarness::commandsSettled(*m_peer));
        QCOMPARE(signOuts(), 1);

        // State 3 gives the same entry text as state 1, and the tooltip falls back to the bare
        // name.
        QVERIFY(send({{{"code", 27}, {"state", 3}}}));
        QCOMPARE(authEntry()->text(), QString("&Raise Authentication Level"));
        QCOMPARE(m_tray->trayIcon()->toolTip(), name);
        QVERIFY(send({{{"code", 26}, {"state", 0}}}));
        QVERIFY(!authEntry()->isVisible());
    }

    void aSingleClickOpensTheDetails()
    {
        QSignalSpy details(m_tray, &TrayIconManager::detailsTriggered);
        // Emitting the icon's own signal stands in for the desktop. Double and context clicks must
        // leave the count at 0, so the later 1 comes from the plain click alone.
        emit m_tray->trayIcon()->activated(QSystemTrayIcon::DoubleClick);
        emit m_tray->trayIcon()->activated(QSystemTrayIcon::Context);
        QCOMPARE(details.count(), 0);
        emit m_tray->trayIcon()->activated(QSystemTrayIcon::Trigger);
        QCOMPARE(details.count(), 1);
    }

    // The core's identity request makes the prompt wait: the icon blinks
    // and a balloon click opens the prompt once; a machine with several
    // users gets no prompt.
    void anIdentityRequestBlinksUntilHandled()
    {
        QSignalSpy mfa(m_tray, &TrayIconManager::mfaTriggered);
        // State 1 of code 21 comes ahead of the request in the same delivery, so it already
        // applies when code 24 is handled and the balloon click stays without effect.
        QVERIFY(send({{{"code", 21}, {"state", 1}}, {{"code", 24}}}));
        emit m_tray->trayIcon()->messageClicked();
        QCOMPARE(mfa.count(), 0);
        QVERIFY(send({{{"code", 21}, {"state", 0}}, {{"code", 24}}}));
        // The image is polled, as the blinking shows the blue one only part of the time.
        QVERIFY(QTest::qWaitFor([this] { return m_tray->imagePath() == ":/images/whitelabel/blue-tray.png"; }, 20000));
        emit m_tray->trayIcon()->messageClicked();
        // The first click uses up the waiting prompt, so the second must add nothing.
        emit m_tray->trayIcon()->messageClicked();
        QCOMPARE(mfa.count(), 1);
        m_tray->setTrayIcon(TrayIconManager::kDisconnectedImage);
    }

    void thePausedBalloonNamesTheTime_data()
    {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<QString>("suffix");
        // Zero and negative minutes share the wording without a number, 1 takes the singular and
        // 45 the plural.
        QTest::newRow("0") << 0 << " will continue running and resume shortly";
        QTest::newRow("-1") << -1 << " will continue running and resume shortly";
        QTest::newRow("1") << 1 << " will continue running and resume in 1 minute";
        QTest::newRow("45") << 45 << " will continue running and resume in 45 minutes";
    }

    void thePausedBalloonNamesTheTime()
    {
        QFETCH(int, minutes);
        QFETCH(QString, suffix);
        m_tray->showPausedMessage(minutes);
        // After the white label suite has left the name at "Orbit Access", the row for 45 expects
        // "Orbit Access will continue running and resume in 45 minutes".
        QCOMPARE(m_tray->lastBalloonText(), WhiteLabel::instance()->applicationName() + suffix);
    }

    void theProtectedBalloonNamesTheProgram()
    {
        m_tray->showProtectedMessage();
        QCOMPARE(m_tray->lastBalloonText(),
                 WhiteLabel::instance()->applicationName() + " is still keeping you secure in the background");
        m_tray->setExitVisible(false);
        QVERIFY(!entry(4)->isVisible());
        m_tray->setExitVisible(true);
        QVERIFY(entry(4)->isVisible());
    }
};

int runTrayTest(int argc, char** argv)
{
    TrayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TrayTest.moc"
