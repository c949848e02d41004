/*
 * Opens each confirmation of the panel and counts its signals while the close timer runs at a
 * hundredth of its real length. An answer is given by a click, a list choice or a link, or left
 * out so that the timer runs down. Each test holds one spy per signal, and comparing a single
 * count with the total shows that the expected signal came and no other did. The panel is new for
 * each test, and its timer is shortened before the first confirmation starts it.
 */
#include "WidgetLog.h"

#include "gui/ConfirmWidget.h"
#include "support/SimRootGuard.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

// What the panel counts as one second, in milliseconds: the 20 s of a pause question become 200 ms
// and the 5 s of the notice 50 ms.
constexpr int kSecondMs = 10;

// Every signal of the panel, by name.
struct Signals {
    // Spies count only from their construction, so each test makes them before its first call on
    // the panel.
    explicit Signals(ConfirmWidget& panel)
        : pause(&panel, &ConfirmWidget::pause), keepVPNActive(&panel, &ConfirmWidget::keepVPNActive),
          pauseLZT(&panel, &ConfirmWidget::pauseLZT), keepLZTActive(&panel, &ConfirmWidget::keepLZTActive),
          shutDown(&panel, &ConfirmWidget::shutDown)
    {
    }
    int total() const { return pause.count() + keepVPNActive.count() + pauseLZT.count() + keepLZTActive.count() + shutDown.count(); }

    QSignalSpy pause, keepVPNActive, pauseLZT, keepLZTActive, shutDown;
};

} // namespace

class ConfirmTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SimRootGuard> m_root;
    std::unique_ptr<WidgetLog> m_log;
    std::unique_ptr<ConfirmWidget> m_panel;

    int page() const { return m_panel->findChild<QStackedWidget*>("stackedWidget")->currentIndex(); }
    QTimer* closeTimer() const { return m_panel->findChild<QTimer*>(); }
    bool waitHidden() const
    {
        return QTest::qWaitFor([this] { return !m_panel->isVisible(); }, 10000);
    }

private slots:
    void initTestCase()
    {
        m_root = std::make_unique<SimRootGuard>();
        m_log = std::make_unique<WidgetLog>();
    }
    void cleanupTestCase()
    {
        m_log.reset();
        m_root.reset();
    }
    void init()
    {
        m_panel = std::make_unique<ConfirmWidget>();
        m_panel->setCloseTimerSecondMs(kSecondMs);
    }
    void cleanup() { m_panel.reset(); }

    void aPauseLeftUnansweredKeepsTheTunnelOnce()
    {
        Signals seen(*m_panel);
        m_panel->confirmVPNPause();
        m_panel->show();
        QCOMPARE(page(), 0);
        QCOMPARE(closeTimer()->interval(), 20 * kSecondMs);
        QVERIFY(waitHidden());
        QCOMPARE(seen.keepVPNActive.count(), 1);
        QCOMPARE(seen.total(), 1);
    }

    void leaveEnabledKeepsLanZeroTrustAtOnceAndTheTimerStaysSilent()
    {
        Signals seen(*m_panel);
        m_panel->confirmLZTPause();
        m_panel->show();
        QTest::mouseClick(m_panel->findChild<QPushButton*>("lztButton"), Qt::LeftButton);
        QCOMPARE(seen.keepLZTActive.count(), 1);
        QVERIFY(!m_panel->isVisible());
        QVERIFY(!closeTimer()->isActive());
        // A timer that fires on the hidden panel declines nothing.
        m_panel->closeTimerFired();
        QCOMPARE(seen.total(), 1);
        QVERIFY(WidgetLog::waitFor("ConfirmLZTPause called"));
    }

    void exitUnansweredHidesSilentlyAndExitAnywayShutsDown()
    {
        Signals seen(*m_panel);
        m_panel->confirmExit();
        m_panel->show();
        QCOMPARE(page(), 2);
        // Unlike a pause question, an exit left alone gives no signal; the same spies then count
        // the second round, from 0 to 1.
        QVERIFY(waitHidden());
        QCOMPARE(seen.total(), 0);

        m_panel->confirmExit();
        m_panel->show();
        emit m_panel->findChild<QLabel*>("exitLinkLabel")->linkActivated("exit");
        QCOMPARE(seen.shutDown.count(), 1);
        QCOMPARE(seen.total(), 1);
        QVERIFY(WidgetLog::waitFor("Exit link clicked, telling main window to shut down"));
    }

    void aProhibitedExitShowsTheNoticeBrieflyAndDeclinesNothing()
    {
        Signals seen(*m_panel);
        m_panel->setExitAllowed(false);
        m_panel->confirmExit();
        m_panel->show();
        QCOMPARE(page(), 3);
        QCOMPARE(closeTimer()->interval(), 5 * kSecondMs);
        QVERIFY(waitHidden());
        // Declining here would resume a pause the user chose.
        QCOMPARE(seen.total(), 0);
    }

    void theListsEmitTheirMinutesOncePerChange()
    {
        Signals seen(*m_panel);
        m_panel->confirmVPNPause();
        m_panel->show();
        auto* pauseList = m_panel->findChild<QComboBox*>("disableSASEComboBox");
        QCOMPARE(pauseList->itemText(4), QString("Until Restart"));
        pauseList->setCurrentIndex(4);
        QCOMPARE(seen.pause.count(), 1);
        // Until Restart has no length in minutes, so -1 goes out in its place.
        QCOMPARE(seen.pause.at(0).at(0).toInt(), -1);
        pauseList->setCurrentIndex(4);
        QCOMPARE(seen.pause.count(), 1);
        // A choice leaves hiding to the main window.
        QVERIFY(m_panel->isVisible());

        m_panel->confirmLZTPause();
        auto* lztList = m_panel->findChild<QComboBox*>("disableLZTComboBox");
        QCOMPARE(lztList->count(), 4);
        lztList->setCurrentIndex(3);
        QCOMPARE(seen.pauseLZT.count(), 1);
        QCOMPARE(seen.pauseLZT.at(0).at(0).toInt(), 240);
        // The four entries have the indexes 0 to 3, so index 4 can't be chosen in the list and is
        // passed in by hand. It is logged and emits nothing, which leaves the total at 2: one
        // pause and one LZT pause.
        m_panel->lztOptionChosen(4);
        QCOMPARE(seen.total(), 2);
        QVERIFY(WidgetLog::waitFor("pausing until restart"));
        QVERIFY(WidgetLog::waitFor("pausing lzt for 4 hours"));
        QVERIFY(WidgetLog::waitFor("unknown pause lzt index chosen somehow, doing nothing"));

        // The next confirmation resets the list, so the same choice counts again.
        m_panel->confirmVPNPause();
        // The reset to 0 itself emits nothing, or the count below would be 3.
        QCOMPARE(pauseList->currentIndex(), 0);
        pauseList->setCurrentIndex(4);
        QCOMPARE(seen.pause.count(), 2);
    }
};

int runConfirmTest(int argc, char** argv)
{
    ConfirmTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ConfirmTest.moc"
