/*
 * Builds the walkthrough strip as a stack of three pages, each with its own grid of title, page
 * counter, text and exit link, and fills in the texts. setupUi creates the widgets through three
 * small helpers, stores them in the form's public fields and calls retranslateUi before selecting
 * the first page. Since retranslateUi writes straight into the labels, setupUi has to run first;
 * after that it can be called again to renew the texts. Ownership lies with Qt's parent tree, so
 * the form holds plain pointers and frees nothing.
 */
#include "gui/FTUWidgetForm.h"

#include <QGridLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>

namespace {

QLabel* label(QWidget* parent, const char* name, bool centred = false)
{
    auto* made = new QLabel(parent);
    made->setObjectName(name);
    if (centred)
        made->setAlignment(Qt::AlignCenter);
    return made;
}

QToolButton* arrow(QWidget* parent, const char* name)
{
    auto* made = new QToolButton(parent);
    made->setObjectName(name);
    made->setMaximumSize(11, 18);
    made->setIconSize(QSize(11, 18));
    // Auto-raise leaves the button's frame out until the pointer is over the arrow.
    made->setAutoRaise(true);
    made->setCursor(Qt::PointingHandCursor);
    return made;
}

// The page starts without a parent; adding it to stackedWidget in setupUi gives it one. The grid
// comes back through the reference because the caller keeps it in a field as well.
QWidget* page(const char* name, QGridLayout*& grid, const char* gridName, int rightMargin)
{
    auto* made = new QWidget;
    made->setObjectName(name);
    grid = new QGridLayout(made);
    grid->setObjectName(gridName);
    grid->setSpacing(4);
    grid->setContentsMargins(13, 13, rightMargin, 13);
    return made;
}

} // namespace

void FTUWidgetForm::setupUi(QWidget* walkthrough)
{
    // A name the caller has already given the walkthrough is kept.
    if (walkthrough->objectName().isEmpty())
        walkthrough->setObjectName("ftuwidget");
    walkthrough->setFixedSize(636, 64);
    gridLayout = new QGridLayout(walkthrough);
    gridLayout->setObjectName("gridLayout");
    gridLayout->setSpacing(0);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    stackedWidget = new QStackedWidget(walkthrough);
    stackedWidget->setObjectName("stackedWidget");
    gridLayout->addWidget(stackedWidget, 1, 0);

    page1 = page("page1", gridLayout_2, "gridLayout_2", 13);
    page1TitleLabel = label(page1, "page1TitleLabel");
    page1PageLabel = label(page1, "page1PageLabel", true);
    page1NextButton = arrow(page1, "page1NextButton");
    page1ContentLabel = label(page1, "page1ContentLabel");
    QSizePolicy stretch(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Stretch factor 1 gives the text column the width the other columns leave over, so the
    // counter and the arrow sit at the right edge.
    stretch.setHorizontalStretch(1);
    page1ContentLabel->setSizePolicy(stretch);
    page1ExitLabel = label(page1, "page1ExitLabel", true);
    gridLayout_2->addWidget(page1TitleLabel, 0, 0);
    gridLayout_2->addWidget(page1PageLabel, 0, 1);
    gridLayout_2->addWidget(page1NextButton, 0, 2);
    gridLayout_2->addWidget(page1ContentLabel, 1, 0);
    gridLayout_2->addWidget(page1ExitLabel, 1, 1);
    stackedWidget->addWidget(page1);

    page2 = page("page2", gridLayout_3, "gridLayout_3", 13);
    page2TitleLabel = label(page2, "page2TitleLabel");
    page2BackButton = arrow(page2, "page2BackButton");
    page2PageLabel = label(page2, "page2PageLabel", true);
    page2NextButton = arrow(page2, "page2NextButton");
    page2ContentLabel = label(page2, "page2ContentLabel");
    page2ExitLabel = label(page2, "page2ExitLabel", true);
    gridLayout_3->addWidget(page2TitleLabel, 0, 0);
    gridLayout_3->addWidget(page2BackButton, 0, 1);
    gridLayout_3->addWidget(page2PageLabel, 0, 2);
    gridLayout_3->addWidget(page2NextButton, 0, 3);
    gridLayout_3->addWidget(page2ContentLabel, 1, 0);
    gridLayout_3->addWidget(page2ExitLabel, 1, 2);
    stackedWidget->addWidget(page2);

    // There is no next arrow here, and the wider right margin makes up for it: 13 for the usual
    // margin, 11 for the arrow and 4 for the spacing give 28, so the counter keeps the same
    // distance from the right edge on all three pages.
    page3 = page("page3", gridLayout_4, "gridLayout_4", 28);
    page3TitleLabel = label(page3, "page3TitleLabel");
    page3BackButton = arrow(page3, "page3BackButton");
    page3PageLabel = label(page3, "page3PageLabel", true);
    page3ContentLabel = label(page3, "page3ContentLabel");
    page3ExitLabel = label(page3, "page3ExitLabel", true);
    gridLayout_4->addWidget(page3TitleLabel, 0, 0);
    gridLayout_4->addWidget(page3BackButton, 0, 1);
    gridLayout_4->addWidget(page3PageLabel, 0, 2);
    gridLayout_4->addWidget(page3ContentLabel, 1, 0);
    gridLayout_4->addWidget(page3ExitLabel, 1, 2);
    stackedWidget->addWidget(page3);

    retranslateUi(walkthrough);
    stackedWidget->setCurrentIndex(0);
}

void FTUWidgetForm::retranslateUi(QWidget*)
{
    page1TitleLabel->setText(tr("Your New KYV Connect Interface"));
    page1PageLabel->setText(tr("1 of 3"));
    page1ContentLabel->setText(tr("Each enabled feature now has its own \"card\". Click the <img "
                                  "src=\":images/dots.png\" height=\"12\" width=\"20\" /> at the bottom of the card "
                                  "for options."));
    // The href is what the label's linkActivated signal hands on, so "exit" is a token rather than
    // an address to open.
    page1ExitLabel->setText(tr("<a href=\"exit\" style=\"text-decoration: none; color: #ADA8AF;\">Exit</a>"));
    page2TitleLabel->setText(tr("Service Details"));
    page2PageLabel->setText(tr("2 of 3"));
    page2ContentLabel->setText(tr("Click the <img src=\":/images/dots.png\" width=\"20\" height=\"12\"> on each card "
                                  "to reveal details about the service."));
    page2ExitLabel->setText(tr("<a href=\"exit\" style=\"text-decoration: none; color: #AdA8AF\">Exit</a>"));
    page3TitleLabel->setText(tr("Blue for Active Features & Verified Identity"));
    page3PageLabel->setText(tr("3 of 3"));
    page3ContentLabel->setText(tr("The blue bar at the top of the card means that feature is active or you are "
                                  "verified."));
    page3ExitLabel->setText(tr("<a href=\"exit\" style=\"text-decoration: none; color: white;\">Exit</a>"));
}
