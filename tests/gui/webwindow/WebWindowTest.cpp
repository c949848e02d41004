/*
 * Runs the real main window with its web pages on a display, with a scripted core as its peer and
 * a TCP listener that never replies as its web host. main puts the settings, timers and web switch
 * in place before initTestCase connects the peer and creates the window, which the cases then
 * share. They act on it through core messages, direct slot calls and a replaced clock, and judge
 * it by widget visibility, requested URLs and log lines. Since the log and the window carry over
 * from case to case, lines are mostly counted from a base, and cases put back the state they
 * changed.
 */
#include "WidgetLog.h"
#include "WindowHarness.h"

#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "common/vpnservicemanager/VPNServiceTimings.h"
#include "gui/MainWindow.h"
#include "gui/MfaWebWidget.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/registry/AppSettings.h"
#include "support/SimRootGuard.h"

#include <QApplication>
#include <QDateTime>
#include <QFrame>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

using kyv::platform::AppSettings;
using kyv::platform::ProcessLauncher;

// The window with its web elements, under a display: the sign-in view the
// core's request opens, the shortcuts page's title check, and the end of
// the pages' render processes.
class WebWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedCore> m_peer;
    // Accepts the view's connection and never answers: the sign-in page
    // stays loading, so the view stays as the request left it.
    QTcpServer m_silentHost;
    // The singleton, not owned here: main destroys it after the test object has gone.
    MainWindow* m_window = nullptr;

    // Finds a page by its object name; the result is null if the window has no such page.
    QWebEnginePage* page(const char* name) const { return m_window->findChild<QWebEnginePage*>(name); }

    // Loads the HTML into the shortcuts page and waits for its check.
    bool shortcutsGiven(const QString& html, const QString& line)
    {
        // Flushed first so that lines still on their way are part of the base. Otherwise a late
        // line from an earlier page could pass for the answer to this one.
        WidgetLog::flush();
        const int before = static_cast<int>(WidgetLog::text().count(line));
        page("Shortcuts Page")->setHtml(html);
        return WidgetLog::waitFor(line, before + 1);
    }

private slots:
    void initTestCase()
    {
        // Lets QSignalSpy store the status argument of renderProcessTerminated. The name is the
        // unqualified one the signal's signature uses.
        qRegisterMetaType<QWebEnginePage::RenderProcessTerminationStatus>("RenderProcessTerminationStatus");
        QVERIFY(m_silentHost.listen(QHostAddress::LocalHost));
        m_peer = WindowHarness::connectPeer();
        QVERIFY(m_peer);
        m_window = MainWindow::instance();
        QVERIFY(m_window->mMfaWidget);
        QVERIFY(page("Shortcuts Page"));
        m_window->mMfaWidget->setReloadDelayMs(600000);
        // A space, an ampersand and an equals sign: put into the query without escaping, this name
        // would break into u=ada lovelace and a second u=x.
        m_window->mLocalUserName = "ada lovelace&u=x";
        // mAuthHost is written under the window's host mutex, here held until the function
        // returns.
        QMutexLocker lock(&m_window->mHostMutex);
        m_window->mAuthHost = QStringLiteral("127.0.0.1:%1").arg(m_silentHost.serverPort());
    }
    void cleanupTestCase() { m_peer.reset(); }

    void theSignInRequestOpensTheViewOnce()
    {
        // The message with code 24 is the core's request to sign in. The same message again,
        // further down, must leave the open view alone.
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 24}}}));
        QVERIFY(m_window->isVisible());
        QVERIFY(m_window->mMfaWidget->isVisible());
        auto* view = m_window->mMfaWidget->findChild<QWebEngineView*>();
        QVERIFY(view);
        const QUrl requested = view->page()->requestedUrl();
        QCOMPARE(requested.host(), QString("127.0.0.1"));
        QCOMPARE(requested.path(), QString("/v1/login"));
        // The query is split while still encoded, so only real separators count, and each value is
        // decoded afterwards.
        const QUrlQuery query(requested.query(QUrl::FullyEncoded));
        QCOMPARE(query.queryItemValue("u", QUrl::FullyDecoded), QString("ada lovelace&u=x"));
        QCOMPARE(query.queryItemValue("udid", QUrl::FullyDecoded), m_window->getUDID());
        QVERIFY(WindowHarness::deliver(*m_peer, {{{"code", 24}}}));
        QVERIFY(WidgetLog::waitFor("MFA Requested, but mfa frame already visible, doing nothing"));
        // Hides the view again, so that the next case does not start with the sign-in open.
        m_window->mMfaWidget->hide();
    }

    void theShortcutsFrameShowsOnlyOurPage()
    {
        QVERIFY(shortcutsGiven("<html><head><title>Other</title></head><body/></html>",
                               "Shortcuts html title wasn't RealVeltoShortcuts it was: Other"));
        QVERIFY(m_window->form()->shortcutsFrame->isHidden());
        const QString ours = "<html><head><title>RealVeltoShortcuts</title></head><body><p>ssh</p></body></html>";
        // shortcutsGiven waits for the line that reports a wrong title, so for a right one the
        // frame itself is polled.
        page("Shortcuts Page")->setHtml(ours);
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->form()->shortcutsFrame->isHidden(), 30000);
        QVERIFY(m_window->mShortcutsVisible);
        QCOMPARE(m_window->mShortcutsView->geometry(), m_window->form()->shortcutsWidget->geometry());
        // A page as pages are written: empty elements without an end tag
        // and entities XML does not know.
        QVERIFY(shortcutsGiven("<html><head><title>Other</title></head><body/></html>",
                               "Shortcuts html title wasn't RealVeltoShortcuts it was: Other"));
        QVERIFY(m_window->form()->shortcutsFrame->isHidden());
        const QString real = "<!DOCTYPE html><html><head><meta charset=utf-8><meta name=viewport content='width=device-width'>"
                             "<title>RealVeltoShortcuts</title></head><body><img src=logo.svg alt=''><br>"
                             "<p>ssh&nbsp;&amp;&nbsp;rdp<br>hosts</body></html>";
        page("Shortcuts Page")->setHtml(real);
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->form()->shortcutsFrame->isHidden(), 30000);
        QVERIFY(m_window->mShortcutsVisible);
    }

    // The back end's page is loaded at most once in two minutes unless
    // forced; the developer's local page replaces it.
    void theSmallPageLoadsAtMostOnceInTwoMinutes()
    {
        {
            QMutexLocker lock(&m_window->mHostMutex);
            m_window->mApiHost = QStringLiteral("127.0.0.1:%1").arg(m_silentHost.serverPort());
        }
        qint64 now = 1000000;
        // The clock counts in seconds and refers to the local variable, so it must be replaced
        // again before this function returns.
        MainWindow::setShortcutsClock([&now] { return now; });
        m_window->mShortcutsEnabled = true;
        // With a last load of 0 and the clock at 1000000, the interval has long passed and the
        // first call loads.
        m_window->mLastShortcutsLoad = 0;
        const QString loads = "Loading shortcuts from https://127.0.0.1:";
        WidgetLog::flush();
        const int before = static_cast<int>(WidgetLog::text().count(loads));
        m_window->loadShortcuts(false);
        // At 1000119 only 119 seconds have passed since the first load, so the unforced call is
        // dropped.
        now += 119;
        m_window->loadShortcuts(false);
        WidgetLog::flush();
        QCOMPARE(static_cast<int>(WidgetLog::text().count(loads)), before + 1);
        m_window->loadShortcuts(true);
        // At 1000120 the first load is 120 seconds old, but the forced one at 1000119 only 1. The
        // call is dropped, which shows that a forced load restarts the interval.
        now += 1;
        m_window->loadShortcuts(false);
        WidgetLog::flush();
        QCOMPARE(static_cast<int>(WidgetLog::text().count(loads)), before + 2);
        // 1000240 is 121 seconds after the forced load, so this call loads again and makes the
        // third.
        now += 120;
        m_window->loadShortcuts(false);
        WidgetLog::flush();
        QCOMPARE(static_cast<int>(WidgetLog::text().count(loads)), before + 3);
        // The identifier stays one path segment, whatever it holds.
        const QUrl requested = page("Shortcuts Page")->requestedUrl();
        // The identifier that main sets contains a number sign. Left unescaped, it would cut the
        // path short and turn the rest into a fragment.
        QCOMPARE(requested.path(), QStringLiteral("/v2/agent/shortcuts/") + m_window->getUDID());
        QVERIFY(!requested.hasFragment() && !requested.hasQuery());

        const AppSettings product(AppSettings::Scope::Machine);
        QVERIFY(product.setValue("shortcutsPath", "C:\\Users\\Public\\shortcuts.html"));
        // Only the exact switch: "01" keeps the back end's page.
        QVERIFY(product.setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "01"));
        // Forced, because the clock has not moved since the last load and an unforced call would
        // be dropped whatever the settings say.
        m_window->loadShortcuts(true);
        QVERIFY(product.setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1"));
        WidgetLog::flush();
        QCOMPARE(static_cast<int>(WidgetLog::text().count(loads)), before + 4);
        QVERIFY(!WidgetLog::text().contains("Loading shortcuts from file://"));
        m_window->loadShortcuts(true);
        product.remove("shortcutsPath");
        WidgetLog::flush();
        QVERIFY(WidgetLog::text().contains("Loading shortcuts from file://"));
        QVERIFY(WidgetLog::text().contains("/C/Users/Public/shortcuts.html"));
        m_window->mShortcutsEnabled = false;
        MainWindow::setShortcutsClock([] { return QDateTime::currentSecsSinceEpoch(); });
    }

    void theLargeViewOpensOnceAndBackClosesIt()
    {
        QWebEnginePage* large = page("Large Shortcuts Page");
        QVERIFY(large);
        // Watches from before the first call, so a load started by either call is counted.
        QSignalSpy loads(large, &QWebEnginePage::loadStarted);
        // Invoked by name and run directly: the slot has finished when the call returns, and the
        // result is false if there is no such slot.
        QVERIFY(QMetaObject::invokeMethod(m_window, "onShowMore", Qt::DirectConnection));
        QVERIFY(QMetaObject::invokeMethod(m_window, "onShowMore", Qt::DirectConnection));
        QVERIFY(!m_window->mLargeShortcutsView->isHidden());
        QVERIFY(!m_window->mBackButton->isHidden());
        QCOMPARE(large->requestedUrl().path(), QStringLiteral("/v2/agent/shortcuts/") + m_window->getUDID());
        // The engine reports the start of a load later, from the event loop. Waiting for at least
        // one and then comparing with exactly 1 shows that the second call did not load again.
        QTRY_VERIFY_WITH_TIMEOUT(loads.count() >= 1, 30000);
        QCOMPARE(loads.count(), 1);
        m_window->mBackButton->click();
        QVERIFY(m_window->mLargeShortcutsView->isHidden());
        QVERIFY(m_window->mLargeShortcutsFrame->isHidden());
        QVERIFY(m_window->mBackButton->isHidden());
    }

    void onlyTheRenderProcessIsEnded()
    {
        QWebEnginePage* shortcuts = page("Shortcuts Page");
        QSignalSpy ended(shortcuts, &QWebEnginePage::renderProcessTerminated);
        qint64 pid = 0;
        std::string start;
        // A render process that ended on its own just before the call is
        // not this program's any more, and a page that moved to another
        // render process meanwhile does not see the old one end: the page's
        // present one is then ended.
        for (int attempt = 0;; ++attempt) {
            QVERIFY(attempt < 3);
            QTRY_VERIFY_WITH_TIMEOUT(shortcuts->renderProcessPid() > 0, 30000);
            pid = shortcuts->renderProcessPid();
            // The start time is kept with the pid, so that a later process which gets the same
            // number is not taken for this one.
            start = ProcessLauncher::startTime(static_cast<uint32_t>(pid));
            // Drops signals from earlier attempts, so that only an end after the call below
            // counts.
            ended.clear();
            m_window->terminateProcess(pid);
            WidgetLog::flush();
            // No such line means that the call declined the pid. That is accepted only if the
            // process is already gone, and the loop then tries the page's present one.
            if (!WidgetLog::text().contains(QStringLiteral("Terminating process with pid %1").arg(pid))) {
                QVERIFY2(!ProcessLauncher::isRunning(static_cast<uint32_t>(pid), start), "a live render process was not ended");
                continue;
            }
            // A changed pid only ends the wait. The loop is left when the page has reported the
            // end, and otherwise runs again, up to three times.
            QTRY_VERIFY_WITH_TIMEOUT(!ended.isEmpty() || shortcuts->renderProcessPid() != pid, 30000);
            if (!ended.isEmpty())
                break;
        }
        // The page's signal can come before the system has removed the process, so its end is
        // awaited separately.
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessLauncher::isRunning(static_cast<uint32_t>(pid), start), 30000);
        // This program itself is no render process.
        m_window->terminateProcess(QCoreApplication::applicationPid());
        WidgetLog::flush();
        QVERIFY(!WidgetLog::text().contains(QStringLiteral("Terminating process with pid %1").arg(QCoreApplication::applicationPid())));
    }
};

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int result = 0;
    {
        // The root outlives the application: the web engine writes the
        // sign-in view's storage (in the root) from threads of its own
        // until the application's teardown has shut it down.
        SimRootGuard root;
        QApplication app(argc, argv);
        AppSettings(AppSettings::Scope::Machine).setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
        // Contains a space, a number sign and an ampersand, so that the URL checks in the cases
        // show whether the identifier is escaped.
        AppSettings(AppSettings::Scope::Machine).setValue("UDID", "udid #1&x");
        Log::instance();
        VPNServiceTimings& timings = VPNServiceTimings::current();
        timings.reconnect = std::chrono::milliseconds(100);
        // An hour for the watchdog and the status request keeps both from firing during the run.
        // The reconnect delay is cut to 100 milliseconds instead, so that a connection comes up
        // quickly.
        timings.receiveWatchdog = std::chrono::hours(1);
        timings.statusRequest = std::chrono::hours(1);
        MainWindow::setTimerIntervals(3600000, 1800000);
        // Set before initTestCase creates the window, whose web widgets the cases rely on.
        webGuiEnabled = true;
        {
            // The inner block destroys the test object, and its listener with it, before the
            // window is torn down.
            WebWindowTest test;
            result = QTest::qExec(&test, argc, argv);
        }
        MainWindow::destroyInstance();
        VPNServiceManager::cleanUp(false);
        // exec has ended, so no event loop is left to carry out deleteLater calls. They are
        // delivered here while the application object still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        timings = VPNServiceTimings();
        // Comes last, so that the teardown steps above can still write to the log.
        Log::shutdown();
    }
    return result;
}

#include "WebWindowTest.moc"
