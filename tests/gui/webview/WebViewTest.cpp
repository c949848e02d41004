/*
 * Drives the embedded sign-in view and the shortcuts page through the real Qt web engine, and
 * checks the signals, visibility and log lines that follow. main prepares a temporary home whose
 * certificate database trusts one back end's authority but not the other's, then runs two QtTest
 * classes in turn under one application object. A sign-in case typically scripts replies on a back
 * end, loads a URL into a fresh view and spins the event loop until the load ends. The back ends
 * are file globals shared by the cases, while window and view are rebuilt for each one. The
 * shortcuts page test needs no server, since it calls the page's navigation check and emits its
 * load signals directly.
 */
#include "WidgetLog.h"

#include "gui/KYVShortcutsPage.h"
#include "gui/MfaWebWidget.h"
#include "platform/host/WinPath.h"
#include "platform/registry/AppSettings.h"
#include "support/SimRootGuard.h"
#include "support/TestBackend.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

namespace {

// The test's own CA is trusted through the web engine's NSS database in
// $HOME; a second back end's CA is not.
std::unique_ptr<TestBackend> trusted;
// Both servers are created in main before the application and reset after it has gone, so the
// cases can use them without a null check.
std::unique_ptr<TestBackend> untrusted;

// The target goes in with the last arg call on purpose: an escape such as %40 in it would look
// like a place marker to any later arg call and be replaced.
QString https(const TestBackend& backend, const QString& host, const QString& target)
{
    return QStringLiteral("https://%1:%2%3").arg(host).arg(backend.port()).arg(target);
}

// The extra headers are taken by value, so Location is added to a copy. The cookie case passes
// Set-Cookie here, which puts the cookie and the redirect into the same 302 reply.
TestBackend::Reply redirect(const QString& to, TestBackend::Headers extra = {})
{
    extra.emplace_back("Location", to.toStdString());
    return TestBackend::Reply(302, "", extra);
}

// Serves as the sign-in page and as the success page alike: the cases tell them apart by URL, not
// by content.
const TestBackend::Reply kPage(200, "<html><body>Sign in</body></html>", {{"Content-Type", "text/html"}});

// An unset variable and an empty one both give Administrator. The cookie case uses the result as
// the last part of the folder it looks in.
QString account()
{
    const QString given = qEnvironmentVariable("KYV_SIM_ACCOUNT");
    return given.isEmpty() ? QStringLiteral("Administrator") : given;
}

} // namespace

class WebViewTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WidgetLog> m_log;
    // Owns the view through Qt's parent link: resetting the window deletes m_view too, and the raw
    // pointer must not be used after that.
    std::unique_ptr<QWidget> m_window;
    MfaWebWidget* m_view = nullptr;

    QWebEngineView* engineView() const { return m_view->findChild<QWebEngineView*>(); }

    // Loads and waits until the page (after its redirects) finished.
    bool loadAndWait(const QString& url, bool silent, bool expectOk = true)
    {
        // The spy is set up before the load starts, so that even a very quick finish is recorded.
        QSignalSpy finished(engineView(), &QWebEngineView::loadFinished);
        m_view->load(url, silent);
        // Waits for one loadFinished, then compares its flag with expectOk. A timeout gives false,
        // and so does a load that succeeds where a failure was expected.
        return QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000) && finished.last().at(0).toBool() == expectOk;
    }

    // Puts the parent into the disabled, wait-cursor state of a silent attempt, so that
    // parentReleased can tell whether the view has undone it.
    void startSilent()
    {
        m_window->setEnabled(false);
        m_window->setCursor(Qt::WaitCursor);
    }
    bool parentReleased() const { return m_window->isEnabled() && m_window->cursor().shape() == Qt::ArrowCursor; }

private slots:
    void initTestCase() { m_log = std::make_unique<WidgetLog>(); }
    void cleanupTestCase() { m_log.reset(); }
    void init()
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(660, 400);
        m_view = new MfaWebWidget(m_window.get());
        // Ten minutes, so a failed page is not tried again within a case. The certificate case
        // lowers this to see the retry.
        m_view->setReloadDelayMs(600000);
        // Showing a parent also shows the children that were not hidden explicitly, so without
        // this call the view would appear with the window.
        m_view->hide();
        m_window->show();
        // A failed check in init makes QtTest skip the case itself, so no case runs on a window
        // that never reached the display.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "GUI log:\n"
                              << WidgetLog::text().right(6000);
        // The cookie case has already reset the window; a second reset of an empty pointer does
        // nothing.
        m_window.reset();
        trusted->clearRequests();
    }

    // Each row gives the redirect target, whether authorized must be emitted, the e-mail it must
    // carry and a log line to wait for. An empty warning means that no line is checked. The rows
    // show that a matching path is enough to authorize: a missing query or a wrong ref only leaves
    // the e-mail empty.
    void theSuccessRedirectIsRecognised_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("warning");
        const QString host = "localhost";
        QTest::newRow("e-mail") << https(*trusted, host, "/v1/login/success?ref=auth&email=ann@example.com") << true
                                << "ann@example.com" << QString();
        QTest::newRow("percent-encoded") << https(*trusted, host, "/v1/login/success?ref=auth&email=a%40b.example")
                                         << true << "a@b.example" << QString();
        QTest::newRow("percent-encoded plus") << https(*trusted, host, "/v1/login/success?ref=auth&email=ann%2Btag%40example.com")
                                              << true << "ann+tag@example.com" << QString();
        QTest::newRow("no query") << https(*trusted, host, "/v1/login/success") << true << ""
                                  << "Web view login success URL does not have a query";
        QTest::newRow("other ref") << https(*trusted, host, "/v1/login/success?ref=other&email=ann@example.com")
                                   << true << ""
                                   << "We view login success URL query does not have a 'ref' property or the property value is invalid";
        QTest::newRow("longer path") << https(*trusted, host, "/v1/login/success/done?ref=auth&email=bo@example.com")
                                     << true << "bo@example.com" << QString();
        QTest::newRow("letter case") << https(*trusted, host, "/V1/login/success?ref=auth&email=ann@example.com")
                                     << false << "" << QString();
        // The address reaches the same server as localhost and the page still has to load, but the
        // host differs from the one the sign-in was loaded from, so no authorized signal may
        // follow.
        QTest::newRow("other host") << https(*trusted, "127.0.0.1", "/v1/login/success?ref=auth&email=ann@example.com")
                                    << false << ""
                                    << "Web view ignores a login success URL from https://127.0.0.1";
    }

    void theSuccessRedirectIsRecognised()
    {
        QFETCH(QString, target);
        QFETCH(bool, success);
        QFETCH(QString, email);
        QFETCH(QString, warning);
        const QUrl url(target);
        trusted->route("GET", "/login", redirect(target));
        // The route is keyed by the path alone: the first row's target is served under
        // /v1/login/success, without its query.
        trusted->route("GET", url.path().toStdString(), kPage);
        QSignalSpy authorized(m_view, &MfaWebWidget::authorized);
        m_view->show();
        QVERIFY(loadAndWait(https(*trusted, "localhost", "/login"), false));
        QCOMPARE(authorized.count(), success ? 1 : 0);
        QVERIFY(m_view->renderProcessPid() > 0);
        if (success) {
            QCOMPARE(authorized.at(0).at(0).toString(), email);
            // Success makes the view hide itself; the case showed it before loading, so this
            // cannot pass by default.
            QVERIFY(!m_view->isVisible());
        }
        if (!warning.isEmpty())
            QVERIFY(WidgetLog::waitFor(warning));
    }

    void aSilentSignInRedirectedEarlyStaysHidden()
    {
        const QString success = https(*trusted, "localhost", "/v1/login/success?ref=auth&email=cy@example.com");
        trusted->route("GET", "/login", redirect(success));
        trusted->route("GET", "/v1/login/success", kPage);
        QSignalSpy authorized(m_view, &MfaWebWidget::authorized);
        startSilent();
        // The log spans the whole test class and earlier cases may have written this line, so the
        // case asks for one more than the present count.
        const int before = WidgetLog::text().count("Web view NOT starting idle timer");
        QVERIFY(loadAndWait(https(*trusted, "localhost", "/login"), true));
        QCOMPARE(authorized.count(), 1);
        QCOMPARE(authorized.at(0).at(0).toString(), QString("cy@example.com"));
        QVERIFY(WidgetLog::waitFor("Web view NOT starting idle timer", before + 1));
        QVERIFY(m_view->isHidden());
        // The main window's answer to authorized gives the window back.
        QVERIFY(!m_window->isEnabled());
    }

    void aSilentPageThatWaitsIsShownAfterTheIdleLimit()
    {
        trusted->route("GET", "/login", kPage);
        // Must be set before the load, because the wait starts once the page has finished.
        m_view->setIdleLimit(std::chrono::milliseconds(200));
        startSilent();
        QVERIFY(loadAndWait(https(*trusted, "localhost", "/login"), true));
        QVERIFY(QTest::qWaitFor([&] { return m_view->isVisible(); }, 10000));
        QVERIFY(parentReleased());
        // The wording of this line is fixed: it speaks of 5 seconds although the limit here was
        // 200 milliseconds.
        QVERIFY(WidgetLog::waitFor("Web view idled for 5 seconds, showing..."));
    }

    void aClearedPageIsNotShownAfterTheIdleLimit()
    {
        trusted->route("GET", "/login", kPage);
        // The first wait outlasts the test; the cleared page's own wait runs out.
        m_view->setIdleLimit(std::chrono::minutes(10));
        startSilent();
        const int started = WidgetLog::text().count("Web view starting idle timer");
        QVERIFY(loadAndWait(https(*trusted, "localhost", "/login"), true));
        m_view->setIdleLimit(std::chrono::milliseconds(100));
        // Clearing the page produces a loadFinished of its own. A new spy is needed, as the one
        // inside loadAndWait is gone by now.
        QSignalSpy finished(engineView(), &QWebEngineView::loadFinished);
        m_view->clearPage();
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 10000));
        // Two more starts than before: one for the sign-in page and one for the cleared page.
        QVERIFY(WidgetLog::waitFor("Web view starting idle timer", started + 2));
        QVERIFY(WidgetLog::waitFor("Web view was cleared while idle, not showing"));
        QVERIFY(m_view->isHidden());
        QVERIFY(!m_window->isEnabled());
        // Hiding the panel of a silent attempt gives the window back.
        m_view->show();
        m_view->hide();
        QVERIFY(parentReleased());
    }

    void aSilentAttemptOnAStoppedServerGivesTheWindowBack()
    {
        // Listening without a port number lets the system pick a free one. Closing the server
        // again leaves a port on which nothing answers, so the load fails at once instead of
        // running into a timeout.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        startSilent();
        QVERIFY(loadAndWait(QStringLiteral("https://localhost:%1/login").arg(port), true, false));
        QVERIFY(parentReleased());
        QVERIFY(m_view->isHidden());
        QVERIFY(WidgetLog::waitFor("Web view silent load failed, enabling parent"));
    }

    void theHelpButtonExpandsThenHandsOver()
    {
        QSignalSpy external(m_view, &MfaWebWidget::launchExternalMFA);
        m_view->show();
        auto* help = m_view->findChild<QToolButton*>("mHelpButton");
        const int collapsed = help->width();
        QCOMPARE(help->text(), QString("Need help?"));
        QTest::mouseClick(help, Qt::LeftButton);
        QCOMPARE(help->text(), QString("Trouble signing in? Click here to authenticate."));
        // The button reaches its new size some time after the click, so the geometry is polled.
        // QRect::right() is the last column inside the rectangle, left + width - 1: a left edge of
        // 266 with a width of 300 gives 565.
        QVERIFY(QTest::qWaitFor([&] { return help->width() > collapsed && help->geometry().right() == 565; }, 5000));
        // The first click may only expand the button; the second one emits the signal, hides the
        // view and restores the short text.
        QCOMPARE(external.count(), 0);
        QTest::mouseClick(help, Qt::LeftButton);
        QCOMPARE(external.count(), 1);
        QVERIFY(!m_view->isVisible());
        QCOMPARE(help->text(), QString("Need help?"));
    }

    void aCertificateFromAnotherAuthorityFailsTheLoad()
    {
        untrusted->route("GET", "/login", kPage);
        m_view->setReloadDelayMs(100);
        m_view->show();
        // This spy lives across both attempts, while the one inside loadAndWait sees only the
        // first.
        QSignalSpy finished(engineView(), &QWebEngineView::loadFinished);
        QVERIFY(loadAndWait(https(*untrusted, "localhost", "/login"), false, false));
        // Shown, a failed page is tried again, and fails again.
        QVERIFY(QTest::qWaitFor([&] { return finished.count() >= 2; }, 30000));
        QVERIFY(!finished.at(1).at(0).toBool());
        QVERIFY(WidgetLog::waitFor("Reloading mfa page since it failed after 10 seconds", 2));
        // The TLS handshake is refused before any HTTP request is sent, so the server must have
        // recorded none.
        QVERIFY(untrusted->requests().empty());
    }

    void theSignInCookieLandsInTheAccountsOwnFolder()
    {
        const QString success = https(*trusted, "localhost", "/v1/login/success?ref=auth&email=dee@example.com");
        // Max-Age makes this a persistent cookie. A session cookie would by default stay in memory
        // and never reach the file looked for below.
        trusted->route("GET", "/login", redirect(success, {{"Set-Cookie", "kyvsignin=remembered; Max-Age=3600; Secure; Path=/"}}));
        trusted->route("GET", "/v1/login/success", kPage);
        QSignalSpy authorized(m_view, &MfaWebWidget::authorized);
        m_view->show();
        QVERIFY(loadAndWait(https(*trusted, "localhost", "/login"), false));
        QCOMPARE(authorized.count(), 1);
        // The profile writes its cookies out when it goes.
        m_window.reset();
        const QString folder = QString::fromStdString(
            kyv::platform::WinPath::toHost("c:\\ProgramData\\KYV Connect\\qtwebdata\\" + account().toStdString()).string());
        // Polled until it holds: a file that does not exist yet just gives false. The raw bytes
        // are searched for the cookie's name, so the database format does not matter.
        const auto cookieSaved = [&] {
            QFile cookies(folder + "/Cookies");
            return cookies.open(QIODevice::ReadOnly) && cookies.readAll().contains("kyvsignin");
        };
        QVERIFY2(QTest::qWaitFor(cookieSaved, 30000), qPrintable(folder));
        struct stat info { };
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        // st_mode also holds the file type, so it is masked down to the permission bits: only the
        // owner may read, write or enter the folder.
        QCOMPARE(info.st_mode & 0777, 0700u);
    }

    // The program with its web elements (the window's identity view and
    // shortcuts pages) ends on request without the engine's complaint
    // about a profile released before its pages.
    void theProgramEndsWithItsWebElements()
    {
        // Runs the program twice from its mapped install folder: the first process stays up, and
        // the second, started with /quit, asks it to end. Both must finish within a minute each.
        const std::filesystem::path folder = kyv::platform::WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19");
        std::filesystem::create_directories(folder);
        const QString program = QString::fromStdString((folder / "kyvconnect.exe").string());
        std::filesystem::copy_file(SimRootGuard::binary("kyvconnect"), program.toStdString(),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(SimRootGuard::binary("crashpad_handler"), folder / "crashpad_handler.exe",
                                   std::filesystem::copy_options::overwrite_existing);
        // Its log in plain text, read back here.
        kyv::platform::AppSettings(kyv::platform::AppSettings::Scope::Machine).setValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
        QProcess first;
        // Merges standard error into standard output, so that readAll below also returns the
        // engine's messages.
        first.setProcessChannelMode(QProcess::MergedChannels);
        first.start(program, QStringList());
        QVERIFY(first.waitForStarted());
        QVERIFY(QTest::qWaitFor([] { return guiLog().contains("starting app"); }, 60000));
        // Known only once the program has logged its start. QSKIP leaves the function here, and
        // the QProcess destructor then kills the program still running.
        if (guiLog().contains("OpenGL is not available"))
            QSKIP("no OpenGL on this display: the program runs without web elements");
        QProcess second;
        second.start(program, {"/quit"});
        QVERIFY(second.waitForFinished(60000));
        QVERIFY(first.waitForFinished(60000));
        const QString output = QString::fromUtf8(first.readAll());
        // Tells an orderly end from a crash, which waitForFinished alone would also accept.
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QVERIFY2(!output.contains("Release of profile requested"), qPrintable(output));
    }

private:
    // Joins the matching log files into one text, with NUL bytes removed. A folder or file that is
    // not there yet adds nothing, so callers can poll this from the program's start. It is static
    // because the wait uses it from a lambda without a capture.
    static QString guiLog()
    {
        const QDir folder(QString::fromStdString(kyv::platform::WinPath::toHost("C:\\ProgramData\\KYV Connect\\log").string()));
        QString text;
        for (const QString& name : folder.entryList({"*-debug.log*"}, QDir::Files)) {
            QFile file(folder.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll().replace('\0', ""));
        }
        return text;
    }
};

// The web engine reads its certificate database when it starts, so the
// database and the servers come before the application object.
// The shortcuts page follows no clicked link itself, and the failed load
// the engine reports for a declined one does not reach the window.
class ClickablePage : public KYVShortcutsPage {
public:
    using KYVShortcutsPage::KYVShortcutsPage;
    // acceptNavigationRequest is protected in QWebEnginePage, hence the subclass. The result is
    // the page's verdict: false means that the navigation is declined.
    bool click(const QUrl& url) { return acceptNavigationRequest(url, NavigationTypeLinkClicked, true); }
    bool typed(const QUrl& url) { return acceptNavigationRequest(url, NavigationTypeTyped, true); }
};

class ShortcutsPageTest : public QObject {
    Q_OBJECT

private slots:
    void aClickedLinkIsNeverFollowedAndItsFailureIsSkipped()
    {
        // Declared before the page so that it is destroyed after it; a profile must outlive its
        // pages.
        QWebEngineProfile profile;
        ClickablePage page(&profile, nullptr);
        QSignalSpy more(&page, &KYVShortcutsPage::showMore);
        QSignalSpy finished(&page, &KYVShortcutsPage::pageLoadFinished);
        // The link is declined, yet its veltoShowMore=1 query still makes the page emit showMore
        // once.
        QVERIFY(!page.click(QUrl("https://api.example/x?veltoShowMore=1")));
        QCOMPARE(more.count(), 1);
        QVERIFY(!page.click(QUrl("file:///etc/passwd")));
        QVERIFY(page.typed(QUrl("https://api.example/")));
        // Two clicks were declined above, but only this one failure is swallowed: the skip is not
        // counted per click.
        emit page.loadFinished(false);
        QCOMPARE(finished.count(), 0);
        // The next failure is a real one.
        emit page.loadFinished(false);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QVERIFY(!page.click(QUrl("ms-settings:privacy")));
        // A declined click hides only a failure. A load that succeeds afterwards is still passed
        // on, which brings the count to 2.
        emit page.loadFinished(true);
        QCOMPARE(finished.count(), 2);
    }
};

int main(int argc, char** argv)
{
    // Returns 0, so a machine without the tool counts as a pass and not as a failure.
    if (QStandardPaths::findExecutable("certutil").isEmpty()) {
        std::puts("SKIP: certutil (libnss3-tools) is needed to trust the test back end");
        return 0;
    }
    QTemporaryDir home;
    // Has to come before the certificate database is made and the engine starts, since both work
    // below this folder.
    qputenv("HOME", home.path().toLocal8Bit());
    const std::filesystem::path authorities = home.path().toStdString();
    const TestBackend::Authority ours = TestBackend::makeAuthority(authorities, "KYV web view test CA");
    trusted = std::make_unique<TestBackend>(ours);
    untrusted = std::make_unique<TestBackend>();
    const QString database = "sql:" + home.path() + "/.pki/nssdb";
    QDir().mkpath(home.path() + "/.pki/nssdb");
    // The order matters: -N creates an empty database without a password, and -A then adds the
    // authority to it. The flags C,, trust it for TLS servers only.
    for (const QStringList& arguments :
         {QStringList{"-N", "-d", database, "--empty-password"},
          QStringList{"-A", "-d", database, "-n", "KYV web view test CA", "-t", "C,,", "-i",
                      QString::fromStdString(ours.certificate.string())}}) {
        // QProcess::execute returns -2 if the tool cannot be started and -1 if it crashes, so the
        // test for non-zero covers these as well as certutil's own errors.
        if (QProcess::execute("certutil", arguments) != 0) {
            std::fprintf(stderr, "certutil %s failed\n", qPrintable(arguments.join(' ')));
            return 1;
        }
    }
    // Qt takes this attribute into account only if it is set before the application object is
    // created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    int result = 0;
    {
        // The root outlives the application: the web engine writes the
        // view's storage (in the root) from threads of its own until the
        // application's teardown has shut it down.
        SimRootGuard root;
        QApplication app(argc, argv);
        WebViewTest test;
        result = QTest::qExec(&test, argc, argv);
        ShortcutsPageTest pageTest;
        // Adds up the failures of both classes, for example 2 and 1 to 3, so the exit code is 0
        // only if both pass.
        result += QTest::qExec(&pageTest, argc, argv);
    }
    trusted.reset();
    untrusted.reset();
    return result;
}

#include "WebViewTest.moc"
