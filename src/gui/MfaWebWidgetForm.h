#pragma once

#include <QCoreApplication>

class QFrame;
class QGridLayout;
class QWidget;

// The identity view's frame, as a generated form lays it out (translation
// context "MfaWebWidget").
class MfaWebWidgetForm {
    Q_DECLARE_TR_FUNCTIONS(MfaWebWidget)

public:
    void setupUi(QWidget* widget);
    void retranslateUi(QWidget* widget);

    QGridLayout* gridLayout = nullptr;
    QFrame* webViewFrame = nullptr;
    QGridLayout* gridLayout_2 = nullptr;
};
