/*
 * Drives a MenuWidget through its slots, label links and core records, then reads back its labels,
 * banners and last reported notification count. The tests form one story and need their declared
 * order, because the panel and its count carry over: the update offered in the first test still
 * counts as one notification until the fourth withdraws it. Records travel from the scripted peer
 * through the client to the panel, while follow() plays the user by emitting a label's link
 * signal. Expected counts are therefore the pending update plus the banners that are up.
 */
#include "InstalledCore.h"
#include "WidgetLog.h"
#include "WindowHarness.h"

#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/GuiTexts.h"
#include "gui/MenuWidget.h"
#include "gui/NotificationWidget.h"
#include "platform/registry/AppSettings.h"
#include "platform/sockets/LoopbackSocket.h"

#include <QLabel>
#include <QStackedWidget>
#include <QTcpSocket>
#include <QToolButton>
#include <QtTest>

using kyv::platform::AppSettings;

namespace {

// Title and message form an object of their own, which WindowHarness::json turns into the value of
// "text"; the record around it only carries the code and the connection flag.
QJsonObject analyzerFailed(const char* title, const char* message)
{
    return {{"code", 20}, {"text", WindowHarness::json({{"title", title}, {"message", message}})}, {"connectionType", false}};
}

// Carries the title alone, since that is what pairs a passed check with the banner of its earlier
// failure.
QJsonObject analyzerPassed(const char* title)
{
    return {{"code", 30}, {"text", WindowHarness::json({{"title", title}})}};
}

} // namespace

// The menu panel on its own, never shown: as in a window that sits in the
// tray. First with the installed core, then with a scripted one.
class MenuTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MenuWidget> m_menu;
    // Owned beside the panel it watches, and released before it in cleanupTestCase().
    std::unique_ptr<QSignalSpy> m_counts;
    // Empty until theBannersKeepOnePerTitle() connects it, so send() must not be called before
    // that; the first test talks to the installed core instead.
    std::unique_ptr<ScriptedCore> m_peer;

    QLabel* label(const char* name) const { return m_menu->findChild<QLabel*>(name); }
    // Reads the newest signal, not a current value of the panel: -1 means that no count has been
    // reported since the spy was attached, which differs from a reported 0.
    int count() const { return m_counts->isEmpty() ? -1 : m_counts->last().at(0).toInt(); }
    // The banners that are up, by title.
    QStringList banners() const
    {
        // isHidden() is the right question here: isVisible() would be false for all banners, as
        // the panel around them is never shown. Sorting makes the result independent of the order
        // in which banners were created, so expected lists must be in sorted order too.
        QStringList titles;
        for (NotificationWidget* banner : m_menu->findChildren<NotificationWidget*>())
            if (!banner->isHidden())
                titles << banner->findChild<QLabel*>("titleLabel")->text();
        titles.sort();
        return titles;
    }
    // Returns null when no banner with that title is up, and a closed one that still exists as a
    // hidden child does not match. The pointer belongs to the panel, so fetch it again after
    // anything that may take the banner down.
    NotificationWidget* banner(const QString& title) const
    {
        for (NotificationWidget* each : m_menu->findChildren<NotificationWidget*>())
            if (!each->isHidden() && each->findChild<QLabel*>("titleLabel")->text() == title)
                return each;
        return nullptr;
    }
    // Emits the signal as a click on the link would. The link need not be in the label's current
    // text, which theSupportLogsAnswerAndReset() relies on.
    void follow(const char* labelName, const QString& link) { emit label(labelName)->linkActivated(link); }
    bool send(const QList<QJsonObject>& records) { return WindowHarness::deliver(*m_peer, records); }

private slots:
    void initTestCase()
    {
        m_menu = std::make_unique<MenuWidget>();
        // The spy is attached after construction, so it records only changes from here on and
        // count() starts at -1.
        m_counts = std::make_unique<QSignalSpy>(m_menu.get(), &MenuWidget::notificationCountChanged);
        QCOMPARE(label("versionLabel")->text(), QString("Version: 5.6.19"));
        QCOMPARE(label("bottomRightLabel")->text(), kGenerateLogsLinkHtml);
        QCOMPARE(m_menu->size(), QSize(636, 326));
    }
    void cleanupTestCase()
    {
        // The spy goes before the panel it observes. The last call then runs deletions still
        // queued by deleteLater(), as no event loop is sure to run again after this point.
        m_peer.reset();
        m_counts.reset();
        m_menu.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void theInstalledCoreOffersTheUpdateAndTakesTheCommands()
    {
        VPNServiceManager* client = VPNServiceManager::instance();
        // The tray's peer is gone; the client must notice before it meets the core.
        QVERIFY(QTest::qWaitFor([&] { return !client->isConnectedToCore(); }, 30000));
        const AppSettings product(AppSettings::Scope::Machine);
        // The port left in the settings by the earlier peer is kept for comparison. Without it the
        // wait below could accept the stale value before the new core has written its own.
        const auto peerPort = product.value("winCoreListPort");
        InstalledCore core;
        QVERIFY(core.started());
        std::optional<std::string> port;
        // Three things must agree: a port that differs from the old one, a connected client, and a
        // client connected to that very port. Once this holds, port has a value and can be
        // dereferenced below.
        QVERIFY(QTest::qWaitFor([&] {
            port = product.value("winCoreListPort");
            return port && port != peerPort && client->isConnectedToCore() && std::to_string(client->port()) == *port;
        },
                                30000));
        // An answer to a status request: the core has taken the client's greeting.
        QSignalSpy states(client, &VPNServiceManager::stateChanged);
        client->sendStatusRequest();
        QVERIFY(QTest::qWaitFor([&] { return !states.isEmpty(); }, 30000));

        // The updater's greeting and its update-ready command.
        QTcpSocket updater;
        updater.connectToHost(QString::fromStdString(kyv::platform::LoopbackSocket::localHost()), static_cast<quint16>(std::stoi(*port)));
        QVERIFY(updater.waitForConnected(10000));
        // The greeting byte and the command go out in one write, with a newline ending the
        // command. The update reaches the label by way of the core and the client, hence the wait
        // on the label's text.
        updater.write(QByteArray("\xB8") + R"({"cmd":11,"state":1})" + "\n");
        QVERIFY(QTest::qWaitFor([&] { return label("versionLabel")->text().contains("Update Available"); }, 30000));
        QCOMPARE(label("versionLabel")->text(),
                 QString("Version: 5.6.19 - <a href='showupdate' style='color: #FEBA12;'>Update Available</a>"));
        QCOMPARE(count(), 1);

        // Support logs: the command carries the GUI log and the user's folders.
        follow("bottomRightLabel", "logs");
        QCOMPARE(label("bottomRightLabel")->text(), kCollectingLogsHtml);
        QVERIFY(WindowHarness::waitForCoreLog(R"(Processing block of socket commands: {"cmd":13,)"));
        const QString log = WindowHarness::coreLog();
        // Cuts from the first command 13 to the end of its line, so that the members are looked
        // for in this command and not elsewhere in the log.
        const QString block = log.mid(log.indexOf(R"({"cmd":13,)")).section('\n', 0, 0);
        for (const char* member : {"\"guilog\"", "\"temp\"", "\"desktop\""})
            QVERIFY2(block.contains(member), qPrintable(block));
        // The core answers either way; the label leaves the gathering text.
        QVERIFY(QTest::qWaitFor([&] { return label("bottomRightLabel")->text() != kCollectingLogsHtml; }, 120000));

        // "Retry now" in the no-internet banner reaches the core.
        m_menu->onAnalyzerFailed(kNoConnectionTitle, kNoConnectionRetryLinkText, true);
        // Two: the pending update and the no-internet banner.
        QCOMPARE(count(), 2);
        NotificationWidget* noInternet = banner(kNoConnectionTitle);
        QVERIFY(noInternet);
        emit noInternet->findChild<QLabel*>("contentLabel")->linkActivated("retrynow");
        QCOMPARE(noInternet->findChild<QLabel*>("contentLabel")->text(), kNoConnectionTryingText);
        QVERIFY(WindowHarness::waitForCoreLog(R"(Processing block of socket commands: {"cmd":9,)"));
        // The panel is not visible, yet the passed check takes its banner down.
        m_menu->onAnalyzerPassed(kNoConnectionTitle);
        QVERIFY(banners().isEmpty());
        QCOMPARE(count(), 1);
    }

    void theBannersKeepOnePerTitle()
    {
        m_peer = WindowHarness::connectPeer();
        QVERIFY(m_peer);
        // Two different titles give two banners, and with the pending update the count is 3.
        QVERIFY(send({analyzerFailed("Disk Check", "The disk is <b>full</b>."), analyzerFailed("Firewall", "Blocked.")}));
        QCOMPARE(banners(), QStringList({"Disk Check", "Firewall"}));
        QCOMPARE(count(), 3);
        // A title that is already up is dropped, not stacked or refreshed. The log line is awaited
        // first, because unchanged banners alone would not show that the record had been handled.
        QVERIFY(send({analyzerFailed("Disk Check", "Again.")}));
        QVERIFY(WidgetLog::waitFor("Not showing notification for title Disk Check, already shown"));
        QCOMPARE(banners(), QStringList({"Disk Check", "Firewall"}));

        // Closed by the user: gone from the count and not shown again.
        banner("Firewall")->findChild<QToolButton*>("closeButton")->click();
        // From 3 to 2, and the repeated failure leaves it there. The title stays known after a
        // close by the user; only a passed check makes it eligible again, as "Disk Check" shows
        // below.
        QCOMPARE(count(), 2);
        QVERIFY(send({analyzerFailed("Firewall", "Blocked again.")}));
        QCOMPARE(banners(), QStringList({"Disk Check"}));
        QCOMPARE(count(), 2);

        // A passed check takes its banner down and forgets the title.
        QVERIFY(send({analyzerPassed("Disk Check"), analyzerPassed("Never Shown")}));
        QVERIFY(banners().isEmpty());
        QCOMPARE(count(), 1);
        QVERIFY(send({analyzerFailed("Disk Check", "Once more.")}));
        QCOMPARE(banners(), QStringList({"Disk Check"}));
        QCOMPARE(count(), 2);

        // The replacing titles always show their newest text.
        m_menu->onAnalyzerFailed(kNoConnectionTitle, "first", true);
        m_menu->onAnalyzerFailed(kNoConnectionTitle, "second", true);
        QCOMPARE(banners(), QStringList({"Disk Check", kNoConnectionTitle}));
        QVERIFY(banner(kNoConnectionTitle)->findChild<QLabel*>("contentLabel")->text().contains("second"));
        QCOMPARE(count(), 3);
        // Takes down the connection banner but leaves "Disk Check", which the next tests still
        // count.
        m_menu->clearConnectionNotifications();
        QCOMPARE(banners(), QStringList({"Disk Check"}));
    }

    void theSupportLogsAnswerAndReset()
    {
        // Shortens the delay after which the label returns to its normal link, so the wait below
        // sees it happen.
        m_menu->setLogsLabelResetMs(50);
        // A saved archive, with the path's trailing separator dropped.
        QVERIFY(send({{{"code", 22}, {"text", "C:\\Users\\alice\\Desktop\\kyvlogs 2026.zip\\"}}}));
        // Copied now, because the label's text is gone after the reset while the link inside it is
        // still needed.
        const QString saved = label("bottomRightLabel")->text();
        QVERIFY2(saved.contains("Saved to") && saved.contains(">kyvlogs 2026.zip</a>"), qPrintable(saved));
        QVERIFY(QTest::qWaitFor([&] { return label("bottomRightLabel")->text() == kGenerateLogsLinkHtml; }, 20000));
        // Takes what follows the first href=' up to the next single quote.
        const QString link = saved.section("href='", 1).section('\'', 0, 0);
        follow("bottomRightLabel", link);
        QVERIFY2(WindowHarness::commandJournal().contains("open C:\\Users\\alice\\Desktop\\kyvlogs 2026.zip"),
                 qPrintable(WindowHarness::commandJournal()));

        // A failure, and a new gathering that the failure's reset leaves alone.
        m_menu->setLogsLabelResetMs(MenuWidget::kLogsLabelResetMs);
        QVERIFY(send({{{"code", 32}, {"message", "The desktop folder is full"}}}));
        QCOMPARE(label("bottomRightLabel")->text(), kLogsErrorHtml);
        auto* reset = m_menu->findChild<QTimer*>("logsLabelReset");
        QVERIFY(reset && reset->isActive());
        follow("bottomRightLabel", "logs");
        QCOMPARE(label("bottomRightLabel")->text(), kCollectingLogsHtml);
        // Starting a new gathering must stop the pending reset, which would otherwise replace the
        // gathering text with the normal link while the logs are still being collected.
        QVERIFY(!reset->isActive());
        QVERIFY(QTest::qWaitFor([&] { return !m_peer->commands().isEmpty() && m_peer->commands().last().value("cmd").toInt() == 13; },
                                20000));
        const QJsonObject zip = m_peer->commands().last();
        QVERIFY(zip.contains("guilog") && zip.contains("temp") && zip.contains("desktop"));

        QVERIFY(send({{{"code", 32}, {"message", "Timed out"}}}));
        // Following "details" restores the normal link and moves the reason into a banner, which
        // must hold the newest message, "Timed out", and not that of the earlier failure.
        follow("bottomRightLabel", "details");
        QCOMPARE(label("bottomRightLabel")->text(), kGenerateLogsLinkHtml);
        NotificationWidget* failed = banner(kSupportLogsFailedTitle);
        QVERIFY(failed);
        QVERIFY(failed->findChild<QLabel*>("contentLabel")->text().contains("Timed out"));
    }

    void theUpdatePageClearsTheBanners()
    {
        // Left by the earlier tests: the update, "Disk Check" and the failed support logs.
        QCOMPARE(count(), 3);
        QSignalSpy update(m_menu.get(), &MenuWidget::performUpdate);
        follow("versionLabel", "showupdate");
        // Opening the update page removes both banners but not the update itself, so 3 becomes 1.
        // Only the core's record with state 0, sent below, brings the count to 0 and the version
        // label back to its plain text.
        QCOMPARE(count(), 1);
        QVERIFY(banners().isEmpty());
        QCOMPARE(m_menu->findChild<QStackedWidget*>("stackedWidget")->currentWidget()->objectName(), QString("updatePage"));
        follow("updateReadySubLabel", "update");
        QCOMPARE(update.count(), 1);
        QVERIFY(send({{{"code", 18}, {"state", 0}}}));
        QCOMPARE(count(), 0);
        QCOMPARE(label("versionLabel")->text(), QString("Version: 5.6.19"));
    }

    void theSupportContactsHideUnderBanners()
    {
        m_menu->setSupportTitle("Acme IT");
        // An empty contact hides its own label and leaves the others alone. This needs a panel
        // without banners, which the previous test provides.
        m_menu->setSupportPhone("");
        m_menu->setSupportEmail("help@acme.example");
        QCOMPARE(label("emailLabel")->text(), QString("Support by Email: help@acme.example"));
        QVERIFY(label("phoneLabel")->text().isEmpty() && label("phoneLabel")->isHidden());
        QVERIFY(!label("titleLabel")->isHidden() && !label("emailLabel")->isHidden());
        // The state number is passed on to the user as the reference ID. The banner takes the
        // place of the contacts, so the title and email labels hide although their texts are set.
        QVERIFY(send({{{"code", 17}, {"state", 4711}}}));
        NotificationWidget* support = banner("Trying to Connect...");
        QVERIFY(support);
        QVERIFY(support->findChild<QLabel*>("contentLabel")->text().contains("include reference ID 4711."));
        QVERIFY(label("titleLabel")->isHidden() && label("emailLabel")->isHidden());
    }
};

// Returns zero when all tests pass and another value otherwise, so the caller can use it as an
// exit code.
int runMenuTest(int argc, char** argv)
{
    MenuTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "MenuTest.moc"
