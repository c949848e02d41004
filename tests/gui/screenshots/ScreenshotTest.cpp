#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/CardBackWidget.h"
#include "gui/ConfirmWidget.h"
#include "gui/FTUWidget.h"
#include "gui/StyleHelpers.h"
#include "support/SimRootGuard.h"

#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QProcess>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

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

    // The share of the region's pixels that match.
    static double share(const QImage& image, const QRect& region, const std::function<bool(const QColor&)>& match)
    {
        int hits = 0;
        const QRect box = region.intersected(image.rect());
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                hits += match(image.pixelColor(x, y));
        return box.isEmpty() ? 0 : double(hits) / (box.width() * box.height());
    }

    QImage save(QWidget& widget, const QString& name)
    {
        const QImage image = widget.grab().toImage();
        image.save(QDir(m_folder).filePath(name + ".png"));
        return image;
    }

    QImage shot(const char* name) const { return QImage(QDir(m_folder).filePath(QString(name) + ".png")); }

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
        harness.start(harnessScript(), arguments);
        const bool finished = harness.waitForFinished(300000);
        m_harnessExit = finished && harness.exitStatus() == QProcess::NormalExit ? harness.exitCode() : -1;
        return *m_harnessExit == 0;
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
        QVERIFY(harnessRan());

        // The window sits at the screen's top left (no window manager): the
        // tunnel card's strip, its state icon and the verify-failed page's
        // button.
        const QRect tunnelStrip(8, 60, 148, 4);
        const QRect stateIcon(40, 100, 90, 90);
        const QRect pinButton(20, 262, 150, 30);
        const auto blueStrip = [](const QColor& c) {
            return c.blue() > 100 && c.blue() - c.red() > 50 && c.green() > 70 && c.green() < 140;
        };
        const auto greyStrip = [](const QColor& c) { return near(c, 0xD4D6D7, 8); };
        const auto blue = [](const QColor& c) { return near(c, 0x2B80BB, 40); };
        const auto ink = [](const QColor& c) { return qGray(c.rgb()) < 140; };
        struct Shot {
            const char* name;
            bool statusPage;
            bool connected;
            bool clicked;
        };
        for (const Shot& each : {Shot{"pin", false, false, false}, Shot{"startup-core", false, false, false},
                                 Shot{"startup", false, false, false}, Shot{"connecting", true, false, false},
                                 Shot{"connected", true, true, false}, Shot{"paused", true, false, false},
                                 Shot{"core-paused", true, false, false}, Shot{"inactive", false, false, false},
                                 Shot{"ip-failure", false, false, false}, Shot{"cardback-click", false, false, true},
                                 Shot{"pause-question", false, false, true}, Shot{"exit-question", false, false, true}}) {
            if (each.clicked && !m_canClick)
                continue;
            const QImage image = shot(each.name);
            QVERIFY2(!image.isNull(), each.name);
            const double stripBlue = share(image, tunnelStrip, blueStrip);
            const double stripGrey = share(image, tunnelStrip, greyStrip);
            const QString seen = QStringLiteral("%1: strip %2 blue, %3 grey").arg(each.name).arg(stripBlue).arg(stripGrey);
            QVERIFY2(each.connected ? stripBlue > 0.75 : stripBlue < 0.1, qPrintable(seen));
            QVERIFY2(each.statusPage && !each.connected ? stripGrey > 0.75 : stripGrey < 0.1, qPrintable(seen));
            if (each.statusPage)
                QVERIFY2(each.connected ? share(image, stateIcon, blue) > 0.2 : share(image, stateIcon, blue) < 0.05, each.name);
        }
        QVERIFY(share(shot("inactive"), pinButton, blue) > 0.8);
        QVERIFY(share(shot("ip-failure"), pinButton, blue) < 0.05);
        QVERIFY(share(shot("ip-failure"), QRect(20, 80, 600, 200), ink) > 0.01);
    }

    void theStartPagesShowTheirMarks()
    {
        if (!m_missing.isEmpty())
            QSKIP(qPrintable(m_missing));
        QVERIFY(harnessRan());
        const QRect registerButton(275, 237, 90, 30);
        const QRect loader(280, 140, 90, 90);
        const auto blue = [](const QColor& c) { return near(c, 0x2B80BB, 40); };
        // The animation turns: any frame leaves coloured spokes on the white card.
        const auto spokes = [](const QColor& c) { return !near(c, 0xFFFFFF, 30) && c.blue() > c.red(); };
        // Not registered: the blue Register button, no animation.
        QVERIFY(share(shot("pin"), registerButton, blue) > 0.8);
        QVERIFY(share(shot("pin"), loader, spokes) < 0.05);
        // Enrolled, against the core and without it: turning, no Register button.
        for (const char* name : {"startup-core", "startup"}) {
            QVERIFY2(share(shot(name), loader, spokes) > 0.05, name);
            QVERIFY2(share(shot(name), registerButton, blue) < 0.05, name);
        }
    }

    void theClicksOpenTheirPanels()
    {
        if (!m_missingClicks.isEmpty())
            QSKIP(qPrintable(m_missingClicks));
        QVERIFY(harnessRan());
        const QRect closeButton(611, 72, 16, 16);
        const QRect stateIcon(40, 100, 90, 90);
        const QRect choiceRow(190, 205, 260, 30);
        const auto blue = [](const QColor& c) { return near(c, 0x2B80BB, 40); };
        const auto closeGrey = [](const QColor& c) { return near(c, 0xECEFF1, 8); };
        const auto grey = [](const QColor& c) { return near(c, 0x515B60, 30); };
        // The card back's light-grey close button, with no card under it;
        // Connected before the click.
        QVERIFY(share(shot("cardback-click"), closeButton, closeGrey) > 0.2);
        QVERIFY(share(shot("cardback-click"), stateIcon, blue) < 0.01);
        QVERIFY(share(shot("connected"), closeButton, closeGrey) < 0.01);
        // Both questions have the blue "Stay Connected"; the pause question
        // offers its grey list of durations where the exit question has
        // its blue "Exit Anyway" link.
        const QImage pause = shot("pause-question");
        const QImage exit = shot("exit-question");
        QVERIFY(share(pause, QRect(256, 298, 130, 24), blue) > 0.6);
        QVERIFY(share(exit, QRect(256, 284, 130, 24), blue) > 0.6);
        QVERIFY(share(pause, choiceRow, blue) < 0.005);
        QVERIFY(share(pause, choiceRow, grey) > 0.01);
        QVERIFY(share(exit, choiceRow, blue) > 0.01);
        QVERIFY(share(exit, choiceRow, grey) < 0.005);
        for (const QImage& question : {pause, exit})
            QVERIFY(share(question, stateIcon, blue) < 0.01);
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
                QVERIFY2(share(image, QRect(0, 40, 636, 280), [](const QColor& c) { return near(c, 0xFFFFFF, 8); }) > 0.8,
                         qPrintable(QString::number(page)));
                QVERIFY2(share(image, QRect(154, 8, 328, 30), ink) > 0.01, qPrintable(QString::number(page)));
            }
            card.showCardBack(0);
            card.showReconnecting();
            const QImage image = save(card, "cardback-reconnecting");
            // The blue loader turns in the middle of the tunnel page.
            QVERIFY(share(image, QRect(286, 40, 64, 200), blue) > 0.02);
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
                const double button = share(image, QRect(160, 170, 316, 150), blue);
                QVERIFY2(page < 3 ? button > 0.03 : button < 0.001, qPrintable(QStringLiteral("%1: %2").arg(page).arg(button)));
                QVERIFY(share(image, QRect(30, 30, 576, 266), ink) > 0.002);
            }
        }
        {
            FTUWidget ftu;
            applyDarkCardStyle(&ftu);
            for (int page = 0; page < 3; ++page) {
                const QImage image = save(ftu, QStringLiteral("walkthrough-%1").arg(page + 1));
                QCOMPARE(image.size(), QSize(636, 64));
                QVERIFY2(share(image, image.rect().adjusted(8, 8, -8, -8), dark) > 0.6, qPrintable(QString::number(page)));
                // The page number in its yellow accent.
                QVERIFY(share(image, image.rect(), [](const QColor& c) { return near(c, 0xFEBA12, 60); }) > 0.0005);
                ftu.onNextButtonClicked();
            }
        }
        // The card back started the core-service client: it goes before its root.
        VPNServiceManager::cleanUp(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_MAIN(ScreenshotTest)
#include "ScreenshotTest.moc"
