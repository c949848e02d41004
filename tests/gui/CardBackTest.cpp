/*
 * Drives the card back panel from both of its sides: records sent by a scripted core travel
 * through the core-service client to the panel, and direct calls set its clock, states, pages and
 * lists. The outcome is read from the labels and rows, found by object name, and from the log. The
 * simulated root, the log, the client and the core serve the whole run, while the panel is made
 * anew for each test. The order of the tests counts at the end, where the last one stops the
 * scripted core and leaves none for a test after it.
 */
#include "InstalledCore.h"
#include "ScriptedCore.h"
#include "WidgetLog.h"

#include "common/vpnservicemanager/VPNServiceManager.h"
#include "common/vpnservicemanager/VPNServiceTimings.h"
#include "gui/CardBackWidget.h"
#include "platform/registry/AppSettings.h"
#include "support/SimRootGuard.h"

#include <QJsonDocument>
#include <QLabel>
#include <QLayout>
#include <QStackedWidget>
#include <QtTest>

#include <memory>

using kyv::platform::AppSettings;

namespace {

QByteArray rec(const QJsonObject& object)
{
    return ScriptedCore::record(object);
}

} // namespace

// The panel takes its connect time, quality and subscription from the
// process-wide core-service client, here connected to a scripted core.
class CardBackTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SimRootGuard> m_root;
    std::unique_ptr<WidgetLog> m_log;
    std::unique_ptr<ScriptedCore> m_core;
    std::unique_ptr<CardBackWidget> m_panel;

    QLabel* label(const char* name) const { return m_panel->findChild<QLabel*>(name); }
    QWidget* widget(const char* name) const { return m_panel->findChild<QWidget*>(name); }

    // Sends a notification and waits until the client has taken it in.
    template <typename Ready>
    bool deliver(const QJsonObject& record, Ready ready)
    {
        m_core->send(rec(record));
        // The wait runs the event loop, which the record needs to reach the panel. The condition
        // is tested before the first event, so one that already holds returns at once, whatever
        // became of the record.
        return QTest::qWaitFor(ready, 10000);
    }

private slots:
    void initTestCase()
    {
        m_root = std::make_unique<SimRootGuard>();
        m_log = std::make_unique<WidgetLog>();
        VPNServiceTimings::current().reconnect = std::chrono::milliseconds(100);
        m_core = std::make_unique<ScriptedCore>();
        VPNServiceManager* client = VPNServiceManager::instance();
        QVERIFY(m_core->waitForClient());
        QVERIFY(QTest::qWaitFor([client] { return client->isConnectedToCore(); }, 10000));
    }
    void cleanupTestCase()
    {
        VPNServiceManager::cleanUp(false);
        // No event loop runs after the last test, so objects left to deleteLater are deleted here
        // by hand, while the core, log and root still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_core.reset();
        m_log.reset();
        m_root.reset();
        VPNServiceTimings::current() = VPNServiceTimings();
    }
    void init() { m_panel = std::make_unique<CardBackWidget>(); }
    void cleanup() { m_panel.reset(); }

    void durationTexts_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");
        QTest::newRow("30 s") << 30LL << "1m";
        QTest::newRow("1 min 59 s") << 119LL << "1m";
        // From one hour on the minutes are dropped, and from one day on an hour part appears only
        // when it isn't zero: 1439 min is 23 h 59 min and reads 23h, 1440 reads 1d, and 1500 is
        // 1440 + 60 and reads 1d 1h.
        for (const auto& [minutes, text] : {std::pair{2, "2m"}, {59, "59m"}, {60, "1h"}, {1439, "23h"}, {1440, "1d"}, {1500, "1d 1h"}, {2880, "2d"}, {3000, "2d 2h"}})
            QTest::newRow(qPrintable(QString::number(minutes) + " min")) << minutes * 60LL << QString(text);
        QTest::newRow("in the future") << -600LL << "1m";
    }

    void durationTexts()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, text);
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
        // The clock stands still, so that the difference is exact to the second and 119 s can't
        // become 120 s while the test runs.
        m_panel->setClock([now] { return now; });
        m_panel->setConnectionTime(now.addSecs(-secondsAgo));
        QCOMPARE(label("saseDurationLabel")->text(), text);
    }

    void theCoresConnectTimeIsLoggedOnceAndRefreshed()
    {
        QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
        m_panel->setClock([&now] { return now; });
        m_panel->setDurationRefreshMs(20);
        const qint64 connected = now.toSecsSinceEpoch() - 5 * 60;
        for (int i = 0; i < 2; ++i)
            QVERIFY(deliver({{"code", 12}, {"state", connected}}, [&] { return label("saseDurationLabel")->text() == "5m"; }));
        WidgetLog::flush();
        const QString line = "connected utc time is " + QDateTime::fromSecsSinceEpoch(connected, Qt::UTC).toString(Qt::TextDate);
        QCOMPARE(WidgetLog::text().count(line), 1);
        // The refresh timer picks up the passing time.
        now = now.addSecs(3600);
        // No new record comes: 5 min + 60 min is 65 min, whose minutes are dropped, so only the
        // timer can have turned the text to 1h.
        QVERIFY(QTest::qWaitFor([&] { return label("saseDurationLabel")->text() == "1h"; }, 10000));
        // The reset drops the timer and shows the loading animation.
        m_panel->resetDetails();
        QVERIFY(label("saseDurationLabel")->movie());
        now = now.addSecs(7200);
        // Five refresh periods of 20 ms. The time since connecting is now 3 h 5 min, so a timer
        // still running would have put 3h in place of the animation.
        QTest::qWait(100);
        QVERIFY(label("saseDurationLabel")->text().isEmpty());
    }

    void theQualityShowsTheCoresTextInItsColour()
    {
        const QJsonObject quality{{"text", "Excellent"}, {"color", "#1DB954"}};
        QVERIFY(deliver({{"code", 19}, {"quality", QString(QJsonDocument(quality).toJson(QJsonDocument::Compact))}},
                        [&] { return !label("saseQualityLabel")->text().isEmpty(); }));
        QCOMPARE(label("saseQualityLabel")->text(), QString("<font color='#1DB954'>Excellent</font>"));
        // Markup in the core's texts is shown as text.
        const QJsonObject odd{{"text", "<b>Fair</b>"}, {"color", "red' onclick='x"}};
        // Waiting for a text that isn't empty would end at once here, as Excellent is still shown.
        QVERIFY(deliver({{"code", 19}, {"quality", QString(QJsonDocument(odd).toJson(QJsonDocument::Compact))}},
                        [&] { return label("saseQualityLabel")->text().contains("Fair"); }));
        // The quote in the colour would end the attribute and start another, so the whole colour
        // is dropped, while the text is kept and escaped.
        QCOMPARE(label("saseQualityLabel")->text(), QString("<font>&lt;b&gt;Fair&lt;/b&gt;</font>"));
    }

    void theSubscriptionChoosesTheEndpointRows()
    {
        const char* rows[] = {"endpointMalwareWidget", "endpointRansomwareWidget", "endpointBehavioralWidget",
                              "endpointMemoryWidget"};
        const auto shown = [&] {
            QString seen;
            // isHidden tells whether the row itself was hidden. isVisible would be false for each
            // row here, as the panel is never shown in this test.
            for (const char* row : rows)
                seen += widget(row)->isHidden() ? '0' : '1';
            return seen;
        };
        const auto send = [&](const char* data, const QString& expected) {
            return deliver({{"code", 31}, {"data", data}}, [&] { return shown() == expected; });
        };
        // The digits follow the order of rows: malware false gives 0, ransomware true 1,
        // behavioral 0 because the string yes is no JSON true, memory 1.
        QVERIFY(send("{\"endpointPolicies\":{\"malwareEnabled\":false,\"ransomwareEnabled\":true,"
                     "\"behavioralEnabled\":\"yes\",\"memoryEnabled\":true}}",
                     "0101"));
        // Neither an unreadable document nor one without the policies changes them.
        m_core->send(rec({{"code", 31}, {"data", "{not json"}}));
        m_core->send(rec({{"code", 31}, {"data", "{\"other\":1}"}}));
        // Unchanged rows give nothing to wait for, so the log lines tell that both records were
        // handled before the rows are compared.
        QVERIFY(WidgetLog::waitFor("subscription data is invalid json, ignoring"));
        QVERIFY(WidgetLog::waitFor("Error from subscription end point, no endpointPolicies in response: {\"other\":1}"));
        QCOMPARE(shown(), QString("0101"));
        // An empty policies object does count: each missing switch reads as off.
        QVERIFY(send("{\"endpointPolicies\":{}}", "0000"));
    }

    void onlyTheConnectedStateShowsTheTunnelRows()
    {
        const char* connectedOnly[] = {"saseLabel1", "saseDurationLabel", "line1", "saseLabel2", "saseLocationLabel",
                                       "line2", "saseQualityTitleLabel", "saseQualityLabel", "qualityLine",
                                       "saseLabel6", "saseKYVIPLabel"};
        const char* privacy[] = {"saseLabel5", "sasePrivacyIPIcon", "sasePrivacyIPLabel", "line5"};
        m_panel->setPrivacyIP("203.0.113.9");
        for (const char* name : privacy)
            QVERIFY2(widget(name)->isHidden(), name);
        // State 2 is the connected one and comes last, so that the checks after the loop start
        // from a connected panel with its rows shown. The address set before the loop stays unseen
        // until then.
        for (int state : {0, 1, 3, 5, 7, 12, 2}) {
            m_panel->applyGUIState(state);
            const bool connected = state == 2;
            for (const char* name : connectedOnly)
                QVERIFY2(widget(name)->isHidden() != connected, qPrintable(QString("%1 in %2").arg(name).arg(state)));
            for (const char* name : privacy)
                QVERIFY2(widget(name)->isHidden() != connected, name);
            QVERIFY(!widget("saseLabel4")->isHidden());
            QVERIFY(!widget("sasePublicIPLabel")->isHidden());
            QVERIFY(!widget("line4")->isHidden());
        }
        m_panel->setShowQuality(false);
        QVERIFY(widget("saseQualityLabel")->isHidden());
        m_panel->setPrivacyIP("");
        QVERIFY(widget("line5")->isHidden());
        m_panel->resetDetails();
        QVERIFY(!label("saseQualityLabel")->movie());
        QVERIFY(label("saseLocationLabel")->movie());
    }

    void theReconnectingPageFollowsTheStates()
    {
        auto* stack = m_panel->findChild<QStackedWidget*>("saseStackedWidget");
        m_panel->applyGUIState(3);
        m_panel->showReconnecting();
        QCOMPARE(stack->currentIndex(), 1);
        QCOMPARE(label("saseReconnectingLabel")->text(), QString("Disconnecting..."));
        // States 1 and 12 change the text but leave page 1 up; state 2 takes the panel back to
        // page 0.
        m_panel->applyGUIState(1);
        QCOMPARE(label("saseReconnectingLabel")->text(), QString("Finding Fastest Location..."));
        m_panel->applyGUIState(12);
        QCOMPARE(label("saseReconnectingLabel")->text(), QString("Applying Routes..."));
        QCOMPARE(stack->currentIndex(), 1);
        m_panel->applyGUIState(2);
        QCOMPARE(stack->currentIndex(), 0);
    }

    void anUnknownPageShowsNothing()
    {
        QSignalSpy closed(m_panel.get(), &CardBackWidget::backClosed);
        for (int page : {4, -1})
            m_panel->showCardBack(page);
        QVERIFY(!m_panel->isVisible());
        QVERIFY(WidgetLog::waitFor("Invalid card back requested 4"));
        QVERIFY(WidgetLog::waitFor("Invalid card back requested -1"));
        m_panel->showCardBack(3);
        QVERIFY(m_panel->isVisible());
        QCOMPARE(m_panel->findChild<QStackedWidget*>("stackedWidget")->currentIndex(), 3);
        auto* close = m_panel->findChild<QWidget*>("closeButton");
        QVERIFY(close->isVisible());
        QTest::mouseClick(close, Qt::LeftButton);
        QCOMPARE(closed.count(), 1);
        QVERIFY(!m_panel->isVisible());
    }

    void theUtilityListIsReplacedByEachCall()
    {
        const auto rows = [&] {
            QStringList seen;
            // The list is looked up at each call, since setUtilities may put a new widget in place
            // of the old. Children come in the order they were added, so each name is followed by
            // its state.
            for (QLabel* each : widget("utilityWidget")->findChildren<QLabel*>())
                seen << each->text();
            return seen;
        };
        m_panel->setUtilities({"Disk Guard", "Patch Agent"});
        QCOMPARE(rows(), QStringList({"Disk Guard", "Enabled", "Patch Agent", "Enabled"}));
        m_panel->setUtilities({"Backup"});
        QCOMPARE(rows(), QStringList({"Backup", "Enabled"}));
        // The old widget has to be gone at once, not merely left for later deletion: it would
        // still be found by name and give a count of 2.
        QCOMPARE(m_panel->findChildren<QWidget*>("utilityWidget").size(), 1);
        // Between the fixed spacer under the title and the expanding spacer.
        auto* layout = widget("utilityAgentBackPage")->layout();
        QCOMPARE(layout->indexOf(widget("utilityWidget")), 2);
        QCOMPARE(layout->count(), 4);
    }

    // Last: the scripted core gives way to the core's test build.
    void theTestCoresOwnConnectTimeReadsOneMinute()
    {
        VPNServiceManager* client = VPNServiceManager::instance();
        m_core.reset();
        QVERIFY(QTest::qWaitFor([client] { return !client->isConnectedToCore(); }, 10000));
        // Cleared between the two cores, so that a value left from the first can't be read as the
        // second one's.
        AppSettings(AppSettings::Scope::Machine).remove("winCoreListPort");
        InstalledCore core("kyvcore_testconn");
        QVERIFY(core.started());
        QVERIFY(QTest::qWaitFor([client] { return client->isConnectedToCore(); }, 30000));
        QSignalSpy times(client, &VPNServiceManager::connectTime);
        client->sendStatusRequest();
        QVERIFY(QTest::qWaitFor([&] { return !times.isEmpty(); }, 30000));
        QCOMPARE(label("saseDurationLabel")->text(), QString("1m"));
    }
};

int runCardBackTest(int argc, char** argv)
{
    CardBackTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "CardBackTest.moc"
