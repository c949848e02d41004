/*
 * Groups raw pointers to one window's widgets, layouts, spacers and single action, together with
 * two methods that work on that window. Each pointer starts as null, so a member must not be
 * followed before its object has been made. The class has no destructor, so ending its life frees
 * none of the objects, and a copy would merely share them. Forward declarations are enough for
 * pointers; code that calls into a member needs the full header of its type.
 */
#pragma once

#include <QCoreApplication>

class FTUWidget;
class QAction;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPushButton;
class QSpacerItem;
class QStackedWidget;
// Belongs to Qt's SVG support rather than to its core widgets module, so a user of these members
// has to build against that as well.
class QSvgWidget;
class QToolButton;
class QVBoxLayout;
class QWidget;

// The main window's widget tree, as a generated form lays it out: every
// child is reachable by the object name the window's code addresses, and
// every visible text is translated in the context "MainWindow".
class Ui_MainWindow {
    // Adds a static tr() without making the class a QObject. The macro ends in a private section,
    // hence the access label that follows it.
    Q_DECLARE_TR_FUNCTIONS(MainWindow)

public:
    // The class keeps no pointer to the window, so each of the two methods has to be given it.
    void setupUi(QMainWindow* window);
    // tr() translates at the moment of the call, so a text already set does not follow a later
    // change of language until it is set again.
    void retranslateUi(QMainWindow* window);

    QAction* actionExit = nullptr;
    QWidget* centralWidget = nullptr;
    // Number suffixes follow no declaration order: gridLayout_11 comes between gridLayout_3 and
    // gridLayout_4.
    QGridLayout* gridLayout = nullptr;

    QWidget* topWidget = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QFrame* logoFrame = nullptr;
    QHBoxLayout* logoLayout = nullptr;
    QLabel* logoLabel = nullptr;
    // A spacer is a layout item, not a QObject: it has no object name or parent, and the layout it
    // is added to deletes it.
    QSpacerItem* logoSpacer = nullptr;
    QFrame* utilityFrame = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QToolButton* utilityToolButton = nullptr;
    QFrame* menuButtonFrame = nullptr;
    QGridLayout* gridLayout_11 = nullptr;
    QToolButton* menuToolButton = nullptr;

    // Shows one of its pages at a time; bottomStackedWidget is a second stack with a current page
    // of its own.
    QStackedWidget* stackedWidget = nullptr;

    QWidget* statusPage = nullptr;
    QGridLayout* gridLayout_4 = nullptr;
    QGridLayout* statusPageGridLayout = nullptr;
    QWidget* centerWidget = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    // The sase, endpoint, lzt and siem groups share one pattern: frame, vertical layout, gradient
    // widget, state icon, two labels and an "Elipsis" widget. Only sase and lzt add a row layout
    // with buttons.
    QFrame* saseFrame = nullptr;
    // Breaks the naming pattern of endpointLayout, lztLayout and siemLayout.
    QVBoxLayout* vpnLayout = nullptr;
    QWidget* saseGradientWidget = nullptr;
    QSvgWidget* saseStateIcon = nullptr;
    QLabel* saseLabel = nullptr;
    QLabel* saseSubLabel = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QToolButton* saseRefreshToolButton = nullptr;
    // Between the refresh button and the toggle; sized by the window.
    QSpacerItem* refreshSpacer = nullptr;
    QToolButton* saseEnableToolButton = nullptr;
    QSvgWidget* saseElipsis = nullptr;
    QFrame* endpointFrame = nullptr;
    QVBoxLayout* endpointLayout = nullptr;
    QWidget* endpointGradientWidget = nullptr;
    QSvgWidget* endpointStateIcon = nullptr;
    QLabel* endpointLabel = nullptr;
    QLabel* endpointSubLabel = nullptr;
    QSvgWidget* endpointElipsis = nullptr;
    QFrame* lztFrame = nullptr;
    QVBoxLayout* lztLayout = nullptr;
    QWidget* lztGradientWidget = nullptr;
    QSvgWidget* lztStateIcon = nullptr;
    QLabel* lztLabel = nullptr;
    QLabel* lztSubLabel = nullptr;
    QHBoxLayout* horizontalLayout_4 = nullptr;
    QToolButton* lztToolButton = nullptr;
    QSvgWidget* lztElipsis = nullptr;
    QFrame* siemFrame = nullptr;
    QVBoxLayout* siemLayout = nullptr;
    QWidget* siemGradientWidget = nullptr;
    QSvgWidget* siemStateIcon = nullptr;
    QLabel* siemLabel = nullptr;
    QLabel* siemSubLabel = nullptr;
    QSvgWidget* siemElipsis = nullptr;
    QWidget* bottomWidget = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QStackedWidget* bottomStackedWidget = nullptr;
    QWidget* normalPage = nullptr;
    QGridLayout* gridLayout_7 = nullptr;
    QFrame* mfaFrame = nullptr;
    QGridLayout* mfaGridLayout = nullptr;
    QSvgWidget* mfaStateWidget = nullptr;
    QLabel* mfaStateLabel = nullptr;
    QLabel* mfaStateSubLabel = nullptr;
    QSvgWidget* mfaArrowWidget = nullptr;
    QFrame* shortcutsFrame = nullptr;
    QGridLayout* shortcutsLayout = nullptr;
    QWidget* shortcutsWidget = nullptr;
    QWidget* ftuPage = nullptr;
    QGridLayout* ftuLayout = nullptr;
    // The one member whose type is not a Qt class.
    FTUWidget* ftuWidget = nullptr;

    QWidget* registrationPage = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QFrame* registrationFrame = nullptr;
    QVBoxLayout* registrationLayout = nullptr;
    QLabel* registrationLabel = nullptr;
    QLineEdit* pinLineEdit = nullptr;
    QLabel* resultsLabel = nullptr;
    QPushButton* saveButton = nullptr;

    QWidget* verifyFailedPage = nullptr;
    QGridLayout* gridLayout_8 = nullptr;
    QFrame* verifyFailedFrame = nullptr;
    QGridLayout* gridLayout_6 = nullptr;
    QLabel* verifyFailedTitle = nullptr;
    QLabel* verifyFailedContent = nullptr;
    QPushButton* pinButton = nullptr;

    QWidget* centeredGifPage = nullptr;
    QGridLayout* gridLayout_5 = nullptr;
    QFrame* centeredGifFrame = nullptr;
    QVBoxLayout* centeredGifLayout = nullptr;
    QLabel* centeredGifLabel = nullptr;
    QLabel* gifCopyLabel = nullptr;
    QLabel* gifCopySubLabel = nullptr;

    QWidget* setIPFailurePage = nullptr;
    QGridLayout* gridLayout_15 = nullptr;
    QFrame* setIPFailureFrame = nullptr;
    QVBoxLayout* verticalLayout_4 = nullptr;
    QLabel* label_16 = nullptr;
    QLabel* ipFailureLabel = nullptr;
};
