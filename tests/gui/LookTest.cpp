/*
 * Checks the resources and styling that the desktop program's look depends on. A table of picture
 * names is run against the bundle for size and, with animations, frame count; further tests cover
 * product image paths, the Inter fonts and the composed style strings. The last two work on live
 * widgets: one compares rendered pictures of a button, the other inspects the shadow effect that
 * the card helpers leave on a widget. No test relies on the result of another.
 */
#include "corelib/KYVProductNames.h"
#include "gui/GuiTexts.h"
#include "gui/KYVStyleProxy.h"
#include "gui/StyleHelpers.h"

#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QImageReader>
#include <QMovie>
#include <QPushButton>
#include <QRawFont>
#include <QSet>
#include <QSvgRenderer>
#include <QtTest>

class LookTest : public QObject {
    Q_OBJECT

private slots:
    // Each row is named after its file, so a failure names the picture. The size is fractional
    // because some drawings are, such as 13.3 by 58, and the frame count matters to the GIF rows
    // alone.
    void everyNamedPictureLoads_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<int>("frames");
        const auto add = [](const char* name, qreal w, qreal h, int frames = 1) {
            QTest::newRow(name) << QString(":/images/") + name << QSizeF(w, h) << frames;
        };
        for (const char* name : {"sase_on.svg", "sase_off.svg", "sase_error.svg", "lzt_on.svg", "lzt_off.svg",
                                 "endpoint_on.svg", "siem_on.svg"})
            add(name, 142, 100);
        add("sase_no_internet.svg", 92, 61);
        for (const char* name : {"ON.svg", "OFF.svg", "MID.svg"})
            add(name, 200, 112);
        add("more_off.svg", 18, 5);
        add("more_hover.svg", 18, 5);
        add("right_arrow_off.svg", 13.3, 58);
        add("right_arrow_hover.svg", 13.3, 58);
        add("verified_on.svg", 4, 56);
        add("verified_off.svg", 4, 56);
        for (const char* name : {"menu_on.svg", "menu_off.svg", "utility_on.svg", "utility_off.svg",
                                 "overlay_close.svg", "alert_close.svg"})
            add(name, 20, 20);
        add("refresh.svg", 96, 96);
        add("back_button_icon.svg", 12, 21);
        add("info.svg", 12, 12);
        add("left.svg", 10, 18);
        add("right.svg", 11, 18);
        add("small-dark-close.svg", 16, 16);
        add("configure.gif", 92, 92, 59);
        add("loading-dots.gif", 24, 8, 24);
        add("blue-loader.gif", 64, 64, 12);
        add("blank.png", 3, 3);
        add("dots.png", 20, 12);
        add("grey-arrow-down.png", 15, 9);
        for (const char* name : {"whitelabel/blue-tray.png", "whitelabel/connecting-tray.png",
                                 "whitelabel/disconnected-tray.png"})
            add(name, 500, 500);
    }

    void everyNamedPictureLoads()
    {
        QFETCH(QString, path);
        QFETCH(QSizeF, size);
        QFETCH(int, frames);
        // An SVG has no pixel size of its own, so the view box is compared instead, and the row
        // ends here without looking at frames.
        if (path.endsWith(".svg")) {
            QSvgRenderer svg(path);
            QVERIFY(svg.isValid());
            QCOMPARE(svg.viewBoxF().size(), size);
            return;
        }
        QImageReader reader(path);
        QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
        QCOMPARE(QSizeF(reader.size()), size);
        // The reader has only vouched for the format and the size; the count shows that the
        // animation is whole, for example 59 frames in configure.gif.
        if (path.endsWith(".gif"))
            QCOMPARE(QMovie(path).frameCount(), frames);
    }

    void theBundleHoldsNoWindowIconAndTheProductPaths()
    {
        // This picture must stay out of the bundle, so adding it fails the test.
        QVERIFY(!QFile::exists(":/images/velto-t-gray.png"));
        for (const char* path : {KYVProductNames::kBlueTrayImage, KYVProductNames::kConnectingTrayImage,
                                 KYVProductNames::kDisconnectedTrayImage})
            QVERIFY2(QFile::exists(path), path);
        for (const QString& path : {kSaseOnImage, kSaseOffImage, kSaseErrorImage, kSaseNoInternetImage, kLztOffImage,
                                    kMoreOffImage, kMoreHoverImage})
            QVERIFY2(QFile::exists(path), qPrintable(path));
    }

    void interHasNineWeights()
    {
        // The machine may have Inter too: the bundle's own files must give the nine.
        QSet<QString> weights;
        for (const char* weight : {"Black", "Bold", "ExtraBold", "ExtraLight", "Light", "Medium", "Regular",
                                   "SemiBold", "Thin"}) {
            QFile file(QStringLiteral(":/fonts/Inter-%1.ttf").arg(weight));
            QVERIFY2(file.open(QIODevice::ReadOnly), weight);
            // Built from the file's bytes and not by family name, so a font installed on the
            // machine cannot stand in for a broken one.
            const QRawFont font(file.readAll(), 12);
            QVERIFY2(font.isValid(), weight);
            QCOMPARE(font.familyName(), QString("Inter"));
            QCOMPARE(font.style(), QFont::StyleNormal);
            // A set drops duplicates: two files with the same style name would leave 8 entries and
            // fail the count at the end.
            weights.insert(font.styleName());
            // fileName() is still the resource path here; a negative identifier means that Qt
            // rejected the font.
            QVERIFY(QFontDatabase::addApplicationFont(file.fileName()) >= 0);
        }
        QCOMPARE(weights.size(), 9);
    }

    void thePinStylesAreComposed()
    {
        // Only the tails are compared, which is where the colours and the closing brace end up. A
        // lost or swapped piece shows there.
        QVERIFY(kPinEditNormalStyle.endsWith("color: #263238; border: 1px solid #515B60; }"));
        QVERIFY(kPinEditErrorStyle.endsWith("color: #C75146; border: 1px solid #C75146 }"));
        // U+2019 is the typographic apostrophe. It would be missing if the text were decoded with
        // the wrong encoding.
        QVERIFY(kConnectionBlockedHtml.contains(QChar(0x2019)));
        QVERIFY(QString(KYVProductNames::kRegistrationErrorText).startsWith("Registration Error\nPlease try again"));
    }

    void aPressedButtonKeepsItsLabelInPlace()
    {
        // Declared before the button, since setStyle does not take ownership: the button is
        // destroyed first and never holds a dead style.
        KYVStyleProxy style;
        QPushButton button("Register");
        button.setStyle(&style);
        button.resize(120, 40);
        const QImage released = button.grab().toImage();
        // Sets the pressed look without a click, so no clicked signal is involved.
        button.setDown(true);
        const QImage pressed = button.grab().toImage();
        // The label's pixels: where the two pictures differ from the button face.
        const auto labelBox = [](const QImage& image) {
            // The face colour is sampled near the left edge at half height, away from the centred
            // label. It is taken from each picture separately, so a face that changes colour when
            // pressed does not disturb the comparison.
            const QRgb face = image.pixel(4, image.height() / 2);
            // Starts null and grows to enclose each matching pixel; it stays empty if none
            // matches.
            QRect box;
            // Eight columns at either side are left out to keep the border from counting. A pixel
            // belongs to the label when it is more than 80 grey levels darker than the face: with
            // a face of 200, anything below 120.
            for (int y = 0; y < image.height(); ++y)
                for (int x = 8; x < image.width() - 8; ++x)
                    if (qGray(image.pixel(x, y)) < qGray(face) - 80)
                        box |= QRect(x, y, 1, 1);
            return box;
        };
        // Two empty boxes would compare equal, so the label must first be shown to have been
        // found.
        QVERIFY(!labelBox(released).isEmpty());
        QCOMPARE(labelBox(pressed), labelBox(released));
        QCOMPARE(style.pixelMetric(QStyle::PM_ButtonShiftVertical), 0);
        QCOMPARE(style.pixelMetric(QStyle::PM_ButtonShiftHorizontal), 0);
    }

    void aCardReturnsToItsRestingShadow()
    {
        QWidget card;
        applyCardHoverStyle(&card);
        // The effect is fetched again after every helper call, because a widget deletes its old
        // effect when it is given a new one.
        auto* hover = qobject_cast<QGraphicsDropShadowEffect*>(card.graphicsEffect());
        QVERIFY(hover);
        QCOMPARE(hover->color().alpha(), 102);
        QCOMPARE(hover->blurRadius(), 10.0);
        applyCardStyle(&card);
        auto* resting = qobject_cast<QGraphicsDropShadowEffect*>(card.graphicsEffect());
        QVERIFY(resting);
        QCOMPARE(resting->color(), QColor(115, 115, 115, 63));
        QCOMPARE(resting->blurRadius(), 2.0);
        QCOMPARE(resting->xOffset(), 0.0);
        QCOMPARE(card.styleSheet(), kCardStyle);
        // Removing the shadow leaves an effect on the card with a blur radius of 0; the effect
        // itself does not go away.
        removeCardShadow(&card);
        QCOMPARE(qobject_cast<QGraphicsDropShadowEffect*>(card.graphicsEffect())->blurRadius(), 0.0);
    }
};

int runLookTest(int argc, char** argv)
{
    LookTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "LookTest.moc"
