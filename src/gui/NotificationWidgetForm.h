#pragma once

#include <QCoreApplication>

class QGridLayout;
class QLabel;
class QToolButton;
class QWidget;

// The banner's widget tree, translated in the context "NotificationWidget".
class NotificationWidgetForm {
    Q_DECLARE_TR_FUNCTIONS(NotificationWidget)

public:
    void setupUi(QWidget* banner);
    void retranslateUi(QWidget* banner);

    QGridLayout* gridLayout_2 = nullptr;
    QLabel* titleLabel = nullptr;
    QToolButton* closeButton = nullptr;
    QLabel* contentLabel = nullptr;
};
