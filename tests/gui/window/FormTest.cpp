/*
 * Sets up Ui_MainWindow on a bare window and checks what it built, mostly by object name: classes,
 * fixed sizes, page order, starting texts and a slot connected by name. One window is made in
 * initTestCase and shared by the tests, which read it and leave it as it was, apart from the
 * single click on pinButton. The table-driven tests use the object name as the row tag, so the tag
 * is both the label in the report and the key for the lookup.
 */
#include "gui/FTUWidget.h"
#include "gui/Ui_MainWindow.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QtTest>

namespace {

// A window with the slot the form reaches by name.
class PinWindow : public QMainWindow {
    Q_OBJECT

public:
    // Raised by the slot alone and never set back, so a test can tell one call from two.
    int clicks = 0;

private slots:
    // Qt matches the name at run time: on_, the object name, an underscore and the signal.
    // Renaming this slot or the button still compiles, but the click then goes nowhere.
    void on_pinButton_clicked() { ++clicks; }
};

} // namespace

// Qt Test calls the private slots in the order they are declared and runs a slot ending in _data
// first, to fill the table of its namesake.
class FormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<PinWindow> m_window;
    // Points into the window's child tree, so its members are usable only after setupUi and until
    // cleanupTestCase destroys the window.
    Ui_MainWindow m_ui;

    // Gives null when no descendant has both this name and this type. The callers use the result
    // at once, so they pass names that the form creates.
    template <typename W = QWidget>
    W* child(const char* name) const
    {
        return m_window->findChild<W*>(name);
    }

private slots:
    void initTestCase()
    {
        m_window = std::make_unique<PinWindow>();
        m_ui.setupUi(m_window.get());
    }
    void cleanupTestCase() { m_window.reset(); }

    void everyWidgetHasItsClass_data()
    {
        QTest::addColumn<QString>("className");
        // Each entry pairs a class with the objects that must be exactly of it. {"QLineEdit",
        // {"pinLineEdit"}} becomes one row tagged pinLineEdit that expects the text QLineEdit.
        const std::pair<const char*, std::vector<const char*>> classes[] = {
            {"QWidget", {"centralWidget", "topWidget", "statusPage", "centerWidget", "saseGradientWidget", "endpointGradientWidget", "lztGradientWidget", "siemGradientWidget", "bottomWidget", "normalPage", "shortcutsWidget", "ftuPage", "registrationPage", "verifyFailedPage", "centeredGifPage", "setIPFailurePage"}},
            {"QFrame", {"logoFrame", "utilityFrame", "menuButtonFrame", "saseFrame", "endpointFrame", "lztFrame", "siemFrame", "mfaFrame", "shortcutsFrame", "registrationFrame", "verifyFailedFrame", "centeredGifFrame", "setIPFailureFrame"}},
            {"QLabel", {"logoLabel", "saseLabel", "saseSubLabel", "endpointLabel", "endpointSubLabel", "lztLabel", "lztSubLabel", "siemLabel", "siemSubLabel", "mfaStateLabel", "mfaStateSubLabel", "registrationLabel", "resultsLabel", "verifyFailedTitle", "verifyFailedContent", "centeredGifLabel", "gifCopyLabel", "gifCopySubLabel", "label_16", "ipFailureLabel"}},
            {"QToolButton", {"utilityToolButton", "menuToolButton", "saseRefreshToolButton", "saseEnableToolButton", "lztToolButton"}},
            {"QSvgWidget", {"saseStateIcon", "endpointStateIcon", "lztStateIcon", "siemStateIcon", "saseElipsis", "endpointElipsis", "lztElipsis", "siemElipsis", "mfaStateWidget", "mfaArrowWidget"}},
            {"QStackedWidget", {"stackedWidget", "bottomStackedWidget"}},
            {"QLineEdit", {"pinLineEdit"}},
            {"QPushButton", {"saveButton", "pinButton"}},
            {"FTUWidget", {"ftuWidget"}},
            {"QAction", {"actionExit"}},
            {"QGridLayout", {"gridLayout", "gridLayout_2", "gridLayout_3", "gridLayout_11", "gridLayout_4", "statusPageGridLayout", "gridLayout_7", "mfaGridLayout", "shortcutsLayout", "ftuLayout", "gridLayout_8", "gridLayout_6", "gridLayout_5", "gridLayout_15"}},
            {"QHBoxLayout", {"logoLayout", "horizontalLayout_3", "horizontalLayout_2", "horizontalLayout_4", "horizontalLayout"}},
            {"QVBoxLayout", {"vpnLayout", "endpointLayout", "lztLayout", "siemLayout", "verticalLayout_2", "registrationLayout", "centeredGifLayout", "verticalLayout_4"}},
        };
        for (const auto& [className, names] : classes)
            for (const char* name : names)
                QTest::newRow(name) << QString(className);
    }

    void everyWidgetHasItsClass()
    {
        QFETCH(QString, className);
        // The walkthrough's own children have names of their own form.
        QList<QObject*> found;
        // Searching for QObject rather than QWidget also finds the layouts and the action in the
        // table.
        for (QObject* each : m_window->findChildren<QObject*>(QTest::currentDataTag())) {
            QObject* owner = each->parent();
            // The walk starts at the parent, so ftuWidget itself is not left out when its own row
            // asks for it. It ends at ftuWidget for an object inside the walkthrough and at null
            // for one outside.
            while (owner && owner != m_ui.ftuWidget)
                owner = owner->parent();
            if (!owner)
                found << each;
        }
        // Zero means the name is missing, two that it was given twice. The check also has to come
        // before first(), which needs a non-empty list.
        QCOMPARE(found.size(), 1);
        // metaObject names the actual class, so a subclass does not pass: a QFrame fails where the
        // table says QWidget, though a cast to QWidget would accept it.
        QCOMPARE(QString(found.first()->metaObject()->className()), className);
    }

    void theSizesAreFixed()
    {
        QCOMPARE(m_window->objectName(), QString("MainWindow"));
        QCOMPARE(m_window->size(), QSize(644, 390));
        QCOMPARE(m_window->minimumSize(), QSize(644, 390));
        // With minimum and maximum equal to the size, the user cannot resize the window.
        QCOMPARE(m_window->maximumSize(), QSize(644, 390));
        for (const char* name : {"utilityToolButton", "menuToolButton"}) {
            QCOMPARE(child(name)->minimumSize(), QSize(52, 52));
            QCOMPARE(child(name)->maximumSize(), QSize(52, 52));
            QVERIFY(child<QToolButton>(name)->isCheckable());
        }
        for (const char* name : {"saseStateIcon", "endpointStateIcon", "lztStateIcon", "siemStateIcon"}) {
            QCOMPARE(child(name)->minimumSize(), QSize(142, 100));
            QCOMPARE(child(name)->maximumSize(), QSize(142, 100));
        }
        QCOMPARE(child("saseGradientWidget")->maximumHeight(), 4);
        QCOMPARE(child("saseEnableToolButton")->maximumSize(), QSize(22, 12));
        QVERIFY(child<QToolButton>("saseEnableToolButton")->isChecked());
        QCOMPARE(child("saveButton")->minimumSize(), QSize(103, 46));
        QVERIFY(!child("saveButton")->isEnabled());
        QCOMPARE(child("bottomWidget")->maximumHeight(), 68);
    }

    void thePagesComeInOrder()
    {
        // Lists the pages by index, because code that switches pages by number depends on this
        // order. Index 1 of the first stack is registrationPage, the page MainWindowTest expects
        // while registering.
        const auto names = [](QStackedWidget* stack) {
            QStringList seen;
            for (int i = 0; i < stack->count(); ++i)
                seen << stack->widget(i)->objectName();
            return seen;
        };
        QCOMPARE(names(m_ui.stackedWidget),
                 QStringList({"statusPage", "registrationPage", "verifyFailedPage", "centeredGifPage", "setIPFailurePage"}));
        QCOMPARE(m_ui.stackedWidget->currentIndex(), 0);
        QCOMPARE(names(m_ui.bottomStackedWidget), QStringList({"normalPage", "ftuPage"}));
        QCOMPARE(m_window->centralWidget(), child("centralWidget"));
    }

    void theTextsAreSet_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("saseLabel") << "KYV Cloud <span style=\"color: #A8ADAF\">SASE</span>";
        QTest::newRow("endpointLabel") << "Endpoint Security";
        QTest::newRow("endpointSubLabel") << "Prevent & Detect";
        QTest::newRow("lztLabel") << "LAN ZeroTrust";
        QTest::newRow("lztSubLabel") << "Ready";
        QTest::newRow("siemLabel") << "SIEM & Threat Detection";
        QTest::newRow("siemSubLabel") << "Collection Active";
        QTest::newRow("mfaStateSubLabel") << "Click to verify your identity";
        QTest::newRow("mfaStateLabel") << "Unverified";
        QTest::newRow("registrationLabel") << "Please enter your KYV Connect Installation Key";
        QTest::newRow("pinButton") << "Enter Your Pin";
        QTest::newRow("saveButton") << "Register";
        QTest::newRow("verifyFailedTitle") << "<html><head/><body><p><span style=\" font-size:25pt;\">KYV Connect</span></p></body></html>";
        QTest::newRow("verifyFailedContent")
            << "<p style='line-height: 24px;'>We're sorry, your connection to the Orvalis is no longer available for this device. "
               "If you have received a PIN number from your IT administrator, please enter it below.<br />If not, please contact "
               "them for more information.</p>";
        QTest::newRow("label_16") << QString::fromUtf8("<html><head/><body><p><span style=\" font-size:19pt;\">We’re unable to connect "
                                                       "to the KYV</span></p></body></html>");
        QTest::newRow("saseSubLabel") << "";
        QTest::newRow("gifCopyLabel") << "";
    }

    void theTextsAreSet()
    {
        QFETCH(QString, text);
        // Labels and buttons share no base class with a text, so the text is read through the
        // property system, which serves both kinds with one test.
        QObject* widget = m_window->findChild<QObject*>(QTest::currentDataTag());
        QVERIFY(widget);
        QCOMPARE(widget->property("text").toString(), text);
    }

    void theIPFailureTextKeepsItsPlaceholder()
    {
        const QString text = m_ui.ipFailureLabel->text();
        // The %1 is the mark that QString::arg replaces, so setting up the form must leave it in
        // the label.
        QVERIFY(text.contains("ensure that %1 has outbound connection access"));
        QCOMPARE(m_window->windowTitle(), QString());
        QCOMPARE(m_ui.actionExit->text(), QString("exit"));
        QVERIFY(m_ui.pinLineEdit->text().isEmpty() && m_ui.pinLineEdit->placeholderText().isEmpty());
        QCOMPARE(m_ui.pinLineEdit->maxLength(), 6);
    }

    void thePinButtonReachesItsSlotByName()
    {
        // click() emits the signal before it returns, so the count can be read at once. It goes
        // from 0 to 1; a second connection to the same slot would make it 2.
        m_ui.pinButton->click();
        QCOMPARE(m_window->clicks, 1);
    }
};

// A QApplication must exist before this call, since the suite creates widgets. The result is zero
// when no test failed.
int runFormTest(int argc, char** argv)
{
    FormTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "FormTest.moc"
