/*
 * Holds plain pointers to the panel's widgets, null until setupUi builds them; the panel owns the
 * widgets through Qt parentage, so the pointers are valid only as long as it lives.
 */
#pragma once

#include <QCoreApplication>

class QFrame;
class QHBoxLayout;
class QLabel;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

// The menu panel's widget tree, translated in the context "MenuWidget".
class MenuWidgetForm {
    // Gives tr() to a class that is not a QObject.
    Q_DECLARE_TR_FUNCTIONS(MenuWidget)

public:
    void setupUi(QFrame* panel);
    void retranslateUi(QFrame* panel);

    QVBoxLayout* verticalLayout = nullptr;
    QStackedWidget* stackedWidget = nullptr;
    QWidget* supportPage = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* phoneLabel = nullptr;
    QLabel* emailLabel = nullptr;
    QWidget* updatePage = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QLabel* updateReadyLabel = nullptr;
    QLabel* updateReadySubLabel = nullptr;
    QFrame* bottomFrame = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QLabel* versionLabel = nullptr;
    QLabel* bottomRightLabel = nullptr;
};
