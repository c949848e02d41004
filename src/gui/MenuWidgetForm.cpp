/*
 * Builds the menu panel in code: a stack of two pages, support contacts and update offer, above a
 * fixed bottom bar with the version and the log link. setupUi creates and names the widgets, then
 * calls retranslateUi once the labels exist. Ownership follows Qt parents and layouts, so nothing
 * is deleted here.
 */
#include "gui/MenuWidgetForm.h"

#include "gui/GuiTexts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// %1 takes the colour. The percent sign after 251.7 has no digit behind it, so arg() leaves it
// alone.
const QString kUpdateTextStyle = QStringLiteral("font-family: Inter;font-weight: bold;font-size: 13px;line-height: 251.7%;color: %1;");

QLabel* label(QWidget* parent, const char* name)
{
    auto* made = new QLabel(parent);
    made->setObjectName(name);
    made->setMargin(0);
    return made;
}

QVBoxLayout* pageLayout(QWidget* page, const char* name)
{
    auto* made = new QVBoxLayout(page);
    made->setObjectName(name);
    made->setSpacing(16);
    made->setContentsMargins(16, 16, 16, 16);
    return made;
}

// One above and one below a page's labels share the spare height and keep the labels centred. The
// layout owns the item once addItem() has it.
QSpacerItem* expanding()
{
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

} // namespace

void MenuWidgetForm::setupUi(QFrame* panel)
{
    if (panel->objectName().isEmpty())
        panel->setObjectName("MenuWidget");
    // The heights depend on each other: 326 less the 59 of the bottom bar and the 4 of spacing
    // leaves 263 for the pages.
    panel->setFixedSize(636, 326);
    panel->setStyleSheet("background: #263238;");
    verticalLayout = new QVBoxLayout(panel);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(4);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    stackedWidget = new QStackedWidget(panel);
    stackedWidget->setObjectName("stackedWidget");

    // Made without a parent; stackedWidget->addWidget() below takes the page over.
    supportPage = new QWidget;
    supportPage->setObjectName("supportPage");
    verticalLayout_2 = pageLayout(supportPage, "verticalLayout_2");
    verticalLayout_2->addItem(expanding());
    titleLabel = label(supportPage, "titleLabel");
    phoneLabel = label(supportPage, "phoneLabel");
    emailLabel = label(supportPage, "emailLabel");
    for (QLabel* each : {titleLabel, phoneLabel, emailLabel})
        verticalLayout_2->addWidget(each);
    verticalLayout_2->addItem(expanding());
    stackedWidget->addWidget(supportPage);

    updatePage = new QWidget;
    updatePage->setObjectName("updatePage");
    verticalLayout_3 = pageLayout(updatePage, "verticalLayout_3");
    verticalLayout_3->addItem(expanding());
    updateReadyLabel = label(updatePage, "updateReadyLabel");
    updateReadyLabel->setStyleSheet(kUpdateTextStyle.arg("#FEBA12"));
    updateReadySubLabel = label(updatePage, "updateReadySubLabel");
    updateReadySubLabel->setStyleSheet(kUpdateTextStyle.arg("white"));
    verticalLayout_3->addWidget(updateReadyLabel);
    verticalLayout_3->addWidget(updateReadySubLabel);
    verticalLayout_3->addItem(expanding());
    stackedWidget->addWidget(updatePage);
    verticalLayout->addWidget(stackedWidget);

    bottomFrame = new QFrame(panel);
    bottomFrame->setObjectName("bottomFrame");
    bottomFrame->setFixedSize(636, 59);
    bottomFrame->setStyleSheet("background: #1F282D; border-bottom-left-radius: 4px; border-bottom-right-radius: 4px;");
    bottomFrame->setFrameShape(QFrame::NoFrame);
    bottomFrame->setFrameShadow(QFrame::Raised);
    horizontalLayout_3 = new QHBoxLayout(bottomFrame);
    horizontalLayout_3->setObjectName("horizontalLayout_3");
    horizontalLayout_3->setSpacing(4);
    horizontalLayout_3->setContentsMargins(16, 4, 16, 4);
    versionLabel = label(bottomFrame, "versionLabel");
    horizontalLayout_3->addWidget(versionLabel);
    bottomRightLabel = label(bottomFrame, "bottomRightLabel");
    bottomRightLabel->setMinimumSize(0, 0);
    bottomRightLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    bottomRightLabel->setWordWrap(true);
    horizontalLayout_3->addWidget(bottomRightLabel);
    verticalLayout->addWidget(bottomFrame);

    // Must follow the creation of the labels, since it writes through their pointers.
    retranslateUi(panel);
    stackedWidget->setCurrentIndex(0);
}

// Running this again also puts the bottom-right label back to the gather link, whatever it shows
// at the time.
void MenuWidgetForm::retranslateUi(QFrame* panel)
{
    panel->setWindowTitle(QString());
    updateReadyLabel->setText(tr("An Update is Available."));
    // MenuWidget::onUpdateLinkClicked compares the link with "update", so a translation must keep
    // that href unchanged.
    updateReadySubLabel->setText(tr("Please <a style='color: white;' href='update'>click here</a> to restart the agent and apply the update."));
    bottomRightLabel->setText(kGenerateLogsLinkHtml);
}
