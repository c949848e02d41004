#pragma once

#include <QCoreApplication>

class QComboBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QWidget;

// The confirmation panel's widget tree, as a generated form lays it out:
// every child is reachable by the object name the panel's code addresses,
// and every visible text is translated in the context "ConfirmWidget".
class ConfirmWidgetForm {
    Q_DECLARE_TR_FUNCTIONS(ConfirmWidget)

public:
    void setupUi(QFrame* panel);
    void retranslateUi(QFrame* panel);

    QGridLayout* gridLayout = nullptr;
    QStackedWidget* stackedWidget = nullptr;

    QWidget* pauseVPNPage = nullptr;
    QGridLayout* confirmSASELayout = nullptr;
    QLabel* confirmSASELabel = nullptr;
    QLabel* confirmSASESubLabel = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QComboBox* disableSASEComboBox = nullptr;
    QLabel* saseOrLabel = nullptr;
    QPushButton* saseButton = nullptr;

    QWidget* pauseLZTPage = nullptr;
    QGridLayout* lztGridLayout = nullptr;
    QLabel* lztLabel = nullptr;
    QLabel* lztSubLabel = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QComboBox* disableLZTComboBox = nullptr;
    QLabel* lztOrLabel = nullptr;
    QPushButton* lztButton = nullptr;

    QWidget* confirmExitPage = nullptr;
    QGridLayout* confirmExitLayout = nullptr;
    QLabel* exitLabel = nullptr;
    QLabel* exitSubLabel = nullptr;
    QLabel* exitLinkLabel = nullptr;
    QLabel* exitOrLabel = nullptr;
    QPushButton* exitButton = nullptr;

    QWidget* cantExitPage = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
    QLabel* cantExitLabel = nullptr;
};
