/*
 * Lays out a fixed-size surface: an outer grid holds one raised frame, and that frame carries an
 * empty inner grid, ready for whatever content the owner adds. The widget's title is set last.
 */
#include "gui/MfaWebWidgetForm.h"

#include <QFrame>
#include <QGridLayout>
#include <QWidget>

void MfaWebWidgetForm::setupUi(QWidget* widget)
{
    if (widget->objectName().isEmpty())
        widget->setObjectName("MfaWebWidget");
    widget->resize(644, 390);
    // Equal minimum and maximum sizes pin the widget at 644 by 390, so neither the user nor a
    // layout can stretch it.
    widget->setMinimumSize(644, 390);
    widget->setMaximumSize(644, 390);
    widget->setStyleSheet("background: #FAFAFA");
    gridLayout = new QGridLayout(widget);
    gridLayout->setObjectName("gridLayout");
    gridLayout->setSpacing(4);
    gridLayout->setContentsMargins(4, 4, 4, 4);
    webViewFrame = new QFrame(widget);
    webViewFrame->setObjectName("webViewFrame");
    webViewFrame->setFrameShape(QFrame::StyledPanel);
    webViewFrame->setFrameShadow(QFrame::Raised);
    gridLayout_2 = new QGridLayout(webViewFrame);
    gridLayout_2->setObjectName("gridLayout_2");
    gridLayout_2->setSpacing(4);
    gridLayout_2->setContentsMargins(4, 4, 4, 4);
    gridLayout->addWidget(webViewFrame, 0, 0);
    retranslateUi(widget);
}

void MfaWebWidgetForm::retranslateUi(QWidget* widget)
{
    widget->setWindowTitle(tr("Form"));
}
