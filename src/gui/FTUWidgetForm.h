#pragma once

#include <QCoreApplication>

class QGridLayout;
class QLabel;
class QStackedWidget;
class QToolButton;
class QWidget;

// The walkthrough's widget tree, as a generated form lays it out: every
// child is reachable by the object name the walkthrough's code addresses,
// and every visible text is translated in the context "ftuwidget".
class FTUWidgetForm {
    Q_DECLARE_TR_FUNCTIONS(ftuwidget)

public:
    void setupUi(QWidget* walkthrough);
    void retranslateUi(QWidget* walkthrough);

    QGridLayout* gridLayout = nullptr;
    QStackedWidget* stackedWidget = nullptr;

    QWidget* page1 = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QLabel* page1TitleLabel = nullptr;
    QLabel* page1PageLabel = nullptr;
    QToolButton* page1NextButton = nullptr;
    QLabel* page1ContentLabel = nullptr;
    QLabel* page1ExitLabel = nullptr;

    QWidget* page2 = nullptr;
    QGridLayout* gridLayout_3 = nullptr;
    QLabel* page2TitleLabel = nullptr;
    QToolButton* page2BackButton = nullptr;
    QLabel* page2PageLabel = nullptr;
    QToolButton* page2NextButton = nullptr;
    QLabel* page2ContentLabel = nullptr;
    QLabel* page2ExitLabel = nullptr;

    QWidget* page3 = nullptr;
    QGridLayout* gridLayout_4 = nullptr;
    QLabel* page3TitleLabel = nullptr;
    QToolButton* page3BackButton = nullptr;
    QLabel* page3PageLabel = nullptr;
    QLabel* page3ContentLabel = nullptr;
    QLabel* page3ExitLabel = nullptr;
};
