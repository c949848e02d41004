/*
 * Drives the first-run widget in-process and checks its paging, its wording, its exit signal and
 * the pictures in its rich text. Each test builds its own widget, while one simulated root and one
 * log capture are shared by the whole run. Steps are taken both by real mouse clicks and by
 * calling the slots directly, and results are read back from child widgets found by object name.
 */
#include "WidgetLog.h"

#include "gui/FTUWidget.h"
#include "support/SimRootGuard.h"

#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QTextDocument>
#include <QtTest>

#include <memory>

class FtuTest : public QObject {
    Q_OBJECT

    std::unique_ptr<SimRootGuard> m_root;
    std::unique_ptr<WidgetLog> m_log;

    // The object name must belong to an existing label, since the pointer found is used directly.
    static QString text(FTUWidget& ftu, const char* name) { return ftu.findChild<QLabel*>(name)->text(); }
    static int page(FTUWidget& ftu) { return ftu.findChild<QStackedWidget*>("stackedWidget")->currentIndex(); }

private slots:
    void initTestCase()
    {
        m_root = std::make_unique<SimRootGuard>();
        m_log = std::make_unique<WidgetLog>();
    }
    void cleanupTestCase()
    {
        // Torn down in the reverse of the order in initTestCase, so the log never outlives the
        // root.
        m_log.reset();
        m_root.reset();
    }

    void nextAndBackStayWithinThePages()
    {
        FTUWidget ftu;
        QCOMPARE(page(ftu), 0);
        // Back on the first page must be a no-op: the index stays 0 and does not wrap to the last
        // page.
        ftu.onBackButtonClicked();
        QCOMPARE(page(ftu), 0);
        QTest::mouseClick(ftu.findChild<QWidget*>("page1NextButton"), Qt::LeftButton);
        ftu.onNextButtonClicked();
        QCOMPARE(page(ftu), 2);
        QVERIFY(!ftu.findChild<QWidget*>("page3NextButton"));
        // A third step from index 2 must stay at 2, the upper end of the range. The slot is called
        // directly because the last page has no next button to click.
        ftu.onNextButtonClicked();
        QCOMPARE(page(ftu), 2);
        QVERIFY(WidgetLog::waitFor("onBackButtonClicked called, index is 0"));
        QVERIFY(WidgetLog::waitFor("onNextButtonClicked called, index is 2"));
        QTest::mouseClick(ftu.findChild<QWidget*>("page3BackButton"), Qt::LeftButton);
        QCOMPARE(page(ftu), 1);
    }

    void theTextsFollowTheNameAndTheIdentityFlag()
    {
        FTUWidget ftu;
        // An empty name leaves the spaces on both of its sides, hence the two spaces in the
        // expected title.
        ftu.setApplicationName("");
        QCOMPARE(text(ftu, "page1TitleLabel"), QString("Your New  Interface"));
        ftu.setApplicationName("Acme Access");
        QCOMPARE(text(ftu, "page1TitleLabel"), QString("Your New Acme Access Interface"));
        // Taken before the flag is touched, so the comparison after switching it off and on also
        // proves that the default is the enabled wording.
        const QString verified = text(ftu, "page3TitleLabel");
        const QString verifiedContent = text(ftu, "page3ContentLabel");
        ftu.setMfaEnabled(false);
        QCOMPARE(text(ftu, "page3TitleLabel"), QString("Blue for Active Features"));
        QCOMPARE(text(ftu, "page3ContentLabel"), QString("The blue bar at the top of the card means that feature is active."));
        ftu.setMfaEnabled(true);
        QCOMPARE(text(ftu, "page3TitleLabel"), verified);
        QCOMPARE(text(ftu, "page3ContentLabel"), verifiedContent);
        QCOMPARE(verified, QString("Blue for Active Features & Verified Identity"));
    }

    void exitOnPageTwoEmitsDoneOnceAndStays()
    {
        FTUWidget ftu;
        QSignalSpy done(&ftu, &FTUWidget::done);
        ftu.onNextButtonClicked();
        // Emitting the label's signal by hand runs its connections without having to hit the
        // link's pixels.
        emit ftu.findChild<QLabel*>("page2ExitLabel")->linkActivated("exit");
        QCOMPARE(done.count(), 1);
        QCOMPARE(page(ftu), 1);
    }

    void bothSpellingsOfTheDotsPictureLoad()
    {
        FTUWidget ftu;
        for (const char* name : {"page1ContentLabel", "page2ContentLabel"}) {
            // The text drawn as the label draws it: the dots are the only yellow.
            QTextDocument document;
            document.setHtml(text(ftu, name));
            // The width is fixed before size() is read, because the wrapping at 600 decides the
            // height of the image.
            document.setTextWidth(600);
            QImage image(document.size().toSize(), QImage::Format_ARGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            document.drawContents(&painter);
            painter.end();
            int yellow = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // The bool adds 0 or 1. A pixel counts with red from 231 up, green from 163 to
                    // 209 and blue below 80, so the white background with blue 255 never does.
                    yellow += qAbs(c.red() - 0xFE) < 24 && qAbs(c.green() - 0xBA) < 24 && c.blue() < 80;
                }
            QVERIFY2(yellow >= 20, qPrintable(QStringLiteral("%1: %2 yellow pixels").arg(name).arg(yellow)));
        }
    }
};

int runFtuTest(int argc, char** argv)
{
    FtuTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "FtuTest.moc"
