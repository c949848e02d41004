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

// The desktop program under Xvfb, photographed in each state by the
// harness script; the card's header strip is blue only while connected.
// The panels over the cards are photographed alone, each page beside the
// harness's pictures. KYV_SCREENSHOT_DIR keeps them (else a temporary folder).
class ScreenshotTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_temporary;
    QString m_folder;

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

    struct Strip {
        int blue = 0;
        int grey = 0;
    };

    // Pixels of the active strip's blue gradient and of the inactive grey.
    static Strip strip(const QImage& image)
    {
        Strip count;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.blue() > 100 && c.blue() - c.red() > 50 && c.green() > 70 && c.green() < 140)
                    ++count.blue;
                else if (qAbs(c.red() - 0xD4) < 8 && qAbs(c.green() - 0xD6) < 8 && qAbs(c.blue() - 0xD7) < 8)
                    ++count.grey;
            }
        return count;
    }

private slots:
    void initTestCase()
    {
        m_folder = qEnvironmentVariableIsEmpty("KYV_SCREENSHOT_DIR") ? m_temporary.path()
                                                                     : qEnvironmentVariable("KYV_SCREENSHOT_DIR");
        QDir().mkpath(m_folder);
    }

    void theHeaderStripIsBlueOnlyWhileConnected()
    {
        if (QStandardPaths::findExecutable("xvfb-run").isEmpty() || QStandardPaths::findExecutable("import").isEmpty())
            QSKIP("xvfb-run and ImageMagick's import are needed for screenshots");
        QProcess harness;
        harness.setProcessChannelMode(QProcess::ForwardedChannels);
        harness.start(QString(KYV_TESTS_DIR) + "/gui/screenshots/take_screenshots.sh",
                      {qEnvironmentVariable("KYV_BIN_DIR"), m_folder});
        QVERIFY(harness.waitForFinished(300000));
        QCOMPARE(harness.exitCode(), 0);

        // The strip is 596 x 16 pixels.
        const int stripArea = 596 * 16;
        for (const char* state : {"no-core", "connecting", "connected", "paused"}) {
            const QImage image(QDir(m_folder).filePath(QString(state) + ".png"));
            QVERIFY2(!image.isNull(), state);
            const Strip seen = strip(image);
            const bool connected = QByteArray(state) == "connected";
            QVERIFY2(connected ? seen.blue > stripArea * 3 / 4 : seen.blue < stripArea / 10,
                     qPrintable(QStringLiteral("%1: %2 blue").arg(state).arg(seen.blue)));
            QVERIFY2(connected ? seen.grey < stripArea / 10 : seen.grey > stripArea * 3 / 4,
                     qPrintable(QStringLiteral("%1: %2 grey").arg(state).arg(seen.grey)));
        }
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
