/*
 * Drives one parentless banner at a time, with no main window or scripted core behind it. Link
 * clicks are imitated by emitting the content label's own signal, so what is checked is the
 * banner's reaction: its text and the signals it passes on. Closing is followed through to the
 * widget's deletion.
 */
#include "gui/GuiTexts.h"
#include "gui/NotificationWidget.h"

#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QtTest>

// The banner on its own: it forwards links, says when the user closed it
// and then goes.
class NotificationTest : public QObject {
    Q_OBJECT

private slots:
    void linksAreForwardedAndRetryNowAnswers()
    {
        NotificationWidget banner("No Connection", kNoConnectionRetryLinkText, nullptr);
        auto* content = banner.findChild<QLabel*>("contentLabel");
        QCOMPARE(content->text(), QString("<p style=\"line-height: 18px\">%1</p>").arg(kNoConnectionRetryLinkText));
        QCOMPARE(banner.findChild<QLabel*>("titleLabel")->text(), QString("No Connection"));
        QSignalSpy links(&banner, &NotificationWidget::linkActivated);
        // An ordinary link is passed on and the text stays, while "retrynow" swaps the text for
        // the trying one and is passed on as well, hence two signals.
        emit content->linkActivated("https://help.example.net/");
        QCOMPARE(content->text(), QString("<p style=\"line-height: 18px\">%1</p>").arg(kNoConnectionRetryLinkText));
        emit content->linkActivated("retrynow");
        QCOMPARE(content->text(), kNoConnectionTryingText);
        QCOMPARE(links.size(), 2);
        QCOMPARE(links.at(0).at(0).toString(), QString("https://help.example.net/"));
        QCOMPARE(links.at(1).at(0).toString(), QString("retrynow"));
    }

    void closingTellsOnceWhileVisibleThenGoes()
    {
        QPointer<NotificationWidget> banner =
            new NotificationWidget("Title", "A long message<br />" + QString("that wraps ").repeated(60), nullptr);
        banner->show();
        QCOMPARE(banner->size(), QSize(636, 267));
        int told = 0;
        bool visibleWhenTold = false;
        connect(banner, &NotificationWidget::dismissed, this, [&] {
            ++told;
            visibleWhenTold = banner->isVisible();
        });
        banner->findChild<QToolButton*>("closeButton")->click();
        QCOMPARE(told, 1);
        QVERIFY(visibleWhenTold);
        QVERIFY(banner->isHidden());
        // A deferred delete needs an event loop, and none runs between these lines, so it is sent
        // by hand. The QPointer then turns null without the test touching a dead widget.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(banner.isNull());
        QCOMPARE(told, 1);
    }
};

int runNotificationTest(int argc, char** argv)
{
    NotificationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "NotificationTest.moc"
