#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The desktop program under Xvfb, photographed in each state by the
// harness script; the card's header strip is blue only while connected.
class ScreenshotTest : public QObject {
    Q_OBJECT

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
    void theHeaderStripIsBlueOnlyWhileConnected()
    {
        if (QStandardPaths::findExecutable("xvfb-run").isEmpty() || QStandardPaths::findExecutable("import").isEmpty())
            QSKIP("xvfb-run and ImageMagick's import are needed for screenshots");
        QTemporaryDir shots;
        QProcess harness;
        harness.setProcessChannelMode(QProcess::ForwardedChannels);
        harness.start(QString(KYV_TESTS_DIR) + "/gui/screenshots/take_screenshots.sh",
                      {qEnvironmentVariable("KYV_BIN_DIR"), shots.path()});
        QVERIFY(harness.waitForFinished(300000));
        QCOMPARE(harness.exitCode(), 0);

        // The strip is 596 x 16 pixels.
        const int stripArea = 596 * 16;
        for (const char* state : {"no-core", "connecting", "connected", "paused"}) {
            const QImage image(shots.filePath(QString(state) + ".png"));
            QVERIFY2(!image.isNull(), state);
            const Strip seen = strip(image);
            const bool connected = QByteArray(state) == "connected";
            QVERIFY2(connected ? seen.blue > stripArea * 3 / 4 : seen.blue < stripArea / 10,
                     qPrintable(QStringLiteral("%1: %2 blue").arg(state).arg(seen.blue)));
            QVERIFY2(connected ? seen.grey < stripArea / 10 : seen.grey > stripArea * 3 / 4,
                     qPrintable(QStringLiteral("%1: %2 grey").arg(state).arg(seen.grey)));
        }
    }
};

QTEST_MAIN(ScreenshotTest)
#include "ScreenshotTest.moc"
