#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/CardBackWidget.h"
#include "gui/ConfirmWidget.h"
#include "gui/FTUWidget.h"
#include "gui/StyleHelpers.h"
#include "ScreenshotMarks.h"
#include "support/SimRootGuard.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QProcess>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

// The desktop program under Xvfb, photographed in each state by the
// harness script, and after a user's clicks where xdotool and python3-xlib
// are there; the tunnel card's header strip is blue only while connected,
// and each page and panel shows its own mark.
// The panels over the cards are photographed alone, each page beside the
// harness's pictures. KYV_SCREENSHOT_DIR keeps them (else a temporary folder;
// CTest names the build folder's "screenshots").
class ScreenshotTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_temporary;
    QString m_folder;
    QString m_missing;
    QString m_missingClicks;
    bool m_canClick = false;
    std::optional<int> m_harnessExit;

    static bool near(const QColor& c, QRgb target, int tolerance)
    {
        const QColor t(target);
        return qAbs(c.red() - t.red()) <= tolerance && qAbs(c.green() - t.green()) <= tolerance &&
            qAbs(c.blue() - t.blue()) <= tolerance;
    }

    QImage save(QWidget& widget, const QString& name)
    {
        const QImage image = widget.grab().toImage();
        image.save(QDir(m_folder).filePath(name + ".png"));
        return image;
    }

    QImage shot(const QString& name) const { return QImage(QDir(m_folder).filePath(name + ".png")); }

    static QString harnessScript() { return QString(KYV_TESTS_DIR) + "/gui/screenshots/take_screenshots.sh"; }

    // Why the harness cannot take its pictures here, or empty.
    static QString missingTools()
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("import").isEmpty())
            return QStringLiteral("Xvfb and ImageMagick's import are needed for screenshots");
        return {};
    }

    // Why the harness cannot click, or empty.
    static QString missingClickTools()
    {
        QProcess check;
        check.start(harnessScript(), {"--can-click"});
        if (!check.waitForFinished(60000))
            return QStringLiteral("take_screenshots.sh --can-click did not answer");
        if (check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0)
            return {};
        return QStringLiteral("no clicked screenshots: ") + QString::fromUtf8(check.readAllStandardOutput()).trimmed();
    }

    // Runs the harness script once, with the clicks where it can, for every
    // test that reads its pictures.
    bool harnessRan()
    {
        if (m_harnessExit)
            return *m_harnessExit == 0;
        QStringList arguments{qEnvironmentVariable("KYV_BIN_DIR"), m_folder};
        if (m_canClick)
            arguments << "--clicks";
        QProcess harness;
        harness.setProcessChannelMode(QProcess::ForwardedChannels);
        // The harness asks this program whether a picture shows its marks.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KYV_SHOT_CHECK", QCoreApplication::applicationFilePath());
        harness.setProcessEnvironment(environment);
        harness.start(harnessScript(), arguments);
        const bool finished = harness.waitForFinished(300000);
        if (!finished) {
            // Asked to end, the harness ends the programs it started (killed,
            // it would leave them running).
            harness.terminate();
            harness.waitForFinished(120000);
        }
        m_harnessExit = finished && harness.exitStatus() == QProcess::NormalExit ? harness.exitCode() : -1;
        return *m_harnessExit == 0;
    }

    // The harness's pictures of the group show their marks; the clicked
    // ones only where the harness could click.
    void checkShots(ScreenshotMarks::Group group)
    {
        QVERIFY(harnessRan());
        QStringList shots;
        for (const ScreenshotMarks::Mark& mark : ScreenshotMarks::all())
            if (mark.group == group && !shots.contains(mark.shot))
                shots << mark.shot;
        for (const QString& name : shots) {
            if (!m_canClick && QStringList{"cardback-click", "pause-question", "exit-question"}.contains(name))
                continue;
            const QStringList unmet = ScreenshotMarks::unmet(name, shot(name), group);
            QVERIFY2(unmet.isEmpty(), qPrintable(unmet.join("; ")));
        }
    }

private slots:
    void initTestCase()
    {
        m_folder = qEnvironmentVariableIsEmpty("KYV_SCREENSHOT_DIR") ? m_temporary.path()
                                                                     : qEnvironmentVariable("KYV_SCREENSHOT_DIR");
        QDir().mkpath(m_folder);
        m_missing = missingTools();
        m_missingClicks = m_missing.isEmpty() ? missingClickTools() : m_missing;
        m_canClick = m_missingClicks.isEmpty();
    }

    void theHeaderStripIsBlueOnlyWhileConnected()
    {
        if (!m_missing.isEmpty())
            QSKIP(qPrintable(m_missing));
        checkShots(ScreenshotMarks::Group::Strip);
    }

    void theStartPagesShowTheirMarks()
    {
        if (!m_missing.isEmpty())
            QSKIP(qPrintable(m_missing));
        checkShots(ScreenshotMarks::Group::StartPages);
    }

    void theClicksOpenTheirPanels()
    {
        if (!m_missingClicks.isEmpty())
            QSKIP(qPrintable(m_missingClicks));
        checkShots(ScreenshotMarks::Group::Clicks);
    }

    void thePanelsShowTheirMarks()
    {
        SimRootGuard root;
        for (const char* weight : {"Regular", "Medium", "Bold"})
            QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/Inter-%1.ttf").arg(weight));
        const auto blue = [](const QColor& c) { return near(c, 0x2B80BB, 40); };
        const auto dark = [](const QColor& c) { return near(c, 0x263238, 24); };
        const auto ink = [](const QColor& c) { return qGray(c.rgb()) < 140; };

        {
            CardBackWidget card;
            card.applyGUIState(2);
            card.setLocation("Frankfurt");
            card.setPublicIP("198.51.100.7");
            card.setVpnIP("100.64.0.2");
            card.setUtilities({"Disk Guard"});
            for (int page = 0; page < 4; ++page) {
                card.showCardBack(page);
                const QImage image = save(card, QStringLiteral("cardback-%1").arg(page));
                QCOMPARE(image.size(), QSize(636, 326));
                // A white card with its title's text at the top centre.
                QVERIFY2(ScreenshotMarks::share(image, QRect(0, 40, 636, 280), [](const QColor& c) { return near(c, 0xFFFFFF, 8); }) > 0.8,
                         qPrintable(QString::number(page)));
                QVERIFY2(ScreenshotMarks::share(image, QRect(154, 8, 328, 30), ink) > 0.01, qPrintable(QString::number(page)));
            }
            card.showCardBack(0);
            card.showReconnecting();
            const QImage image = save(card, "cardback-reconnecting");
            // The blue loader turns in the middle of the tunnel page.
            QVERIFY(ScreenshotMarks::share(image, QRect(286, 40, 64, 200), blue) > 0.02);
        }
        {
            ConfirmWidget confirm;
            const std::function<void()> pages[] = {[&] { confirm.confirmVPNPause(); }, [&] { confirm.confirmLZTPause(); },
                                                   [&] { confirm.confirmExit(); },
                                                   [&] { confirm.setExitAllowed(false); confirm.confirmExit(); }};
            for (int page = 0; page < 4; ++page) {
                pages[page]();
                QCOMPARE(confirm.findChild<QStackedWidget*>("stackedWidget")->currentIndex(), page);
                const QImage image = save(confirm, QStringLiteral("confirm-%1").arg(page));
                // The blue button in the lower half; the notice has none.
                const double button = ScreenshotMarks::share(image, QRect(160, 170, 316, 150), blue);
                QVERIFY2(page < 3 ? button > 0.03 : button < 0.001, qPrintable(QStringLiteral("%1: %2").arg(page).arg(button)));
                QVERIFY(ScreenshotMarks::share(image, QRect(30, 30, 576, 266), ink) > 0.002);
            }
        }
        {
            FTUWidget ftu;
            applyDarkCardStyle(&ftu);
            for (int page = 0; page < 3; ++page) {
                const QImage image = save(ftu, QStringLiteral("walkthrough-%1").arg(page + 1));
                QCOMPARE(image.size(), QSize(636, 64));
                QVERIFY2(ScreenshotMarks::share(image, image.rect().adjusted(8, 8, -8, -8), dark) > 0.6, qPrintable(QString::number(page)));
                // The page number in its yellow accent.
                QVERIFY(ScreenshotMarks::share(image, image.rect(), [](const QColor& c) { return near(c, 0xFEBA12, 60); }) > 0.0005);
                ftu.onNextButtonClicked();
            }
        }
        // The card back started the core-service client: it goes before its root.
        VPNServiceManager::cleanUp(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// "--shows SHOT FILE" answers the harness: exit 0 when the picture shows
// the shot's marks, else 1 with the marks it misses.
int main(int argc, char** argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--shows") == 0) {
        const QStringList unmet = ScreenshotMarks::unmet(QString::fromLocal8Bit(argv[2]), QImage(QString::fromLocal8Bit(argv[3])));
        for (const QString& each : unmet)
            fprintf(stderr, "%s\n", qPrintable(each));
        return unmet.isEmpty() ? 0 : 1;
    }
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    ScreenshotTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "ScreenshotTest.moc"
