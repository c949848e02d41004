/*
 * Runs a three-page introduction that the user steps through with next and back buttons. The
 * constructor builds the form, styles the labels by role and connects the buttons and exit links
 * of all pages to three shared slots. Those slots work from the stack's current index, not from
 * the sender. Leaving only emits done(), so closing the widget is up to the receiver.
 */
#include "gui/FTUWidget.h"

#include "common/KYVLogger.h"
#include "gui/FTUWidgetForm.h"
#include "gui/GuiTexts.h"

#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>

FTUWidget::FTUWidget(QWidget* parent) : QWidget(parent), ui(std::make_unique<FTUWidgetForm>())
{
    ui->setupUi(this);
    for (QLabel* title : {ui->page1TitleLabel, ui->page2TitleLabel, ui->page3TitleLabel})
        title->setStyleSheet(kFtuHeadingStyle);
    for (QLabel* content : {ui->page1ContentLabel, ui->page2ContentLabel, ui->page3ContentLabel})
        content->setStyleSheet(kFtuBodyStyle);
    for (QLabel* page : {ui->page1PageLabel, ui->page2PageLabel, ui->page3PageLabel})
        page->setStyleSheet(kFtuAccentStyle);
    for (QLabel* exit : {ui->page1ExitLabel, ui->page2ExitLabel, ui->page3ExitLabel})
        exit->setStyleSheet(kFtuCaptionStyle);

    for (QToolButton* next : {ui->page1NextButton, ui->page2NextButton}) {
        connect(next, &QToolButton::clicked, this, &FTUWidget::onNextButtonClicked);
        next->setIcon(QIcon(":/images/right.svg"));
    }
    for (QToolButton* back : {ui->page2BackButton, ui->page3BackButton}) {
        connect(back, &QToolButton::clicked, this, &FTUWidget::onBackButtonClicked);
        back->setIcon(QIcon(":/images/left.svg"));
    }
    for (QLabel* exit : {ui->page1ExitLabel, ui->page2ExitLabel, ui->page3ExitLabel})
        connect(exit, &QLabel::linkActivated, this, &FTUWidget::onExitLinkActivated);
}

// The form type is complete only here, which the unique_ptr member needs for its deletion.
FTUWidget::~FTUWidget() = default;

// Replaces the whole title, so it has to be called again if the name changes.
void FTUWidget::setApplicationName(const QString& name)
{
    ui->page1TitleLabel->setText(tr("Your New %1 Interface").arg(name));
}

// Sets title and content together in both branches, so it can be switched back and forth without
// leaving a mixed page.
void FTUWidget::setMfaEnabled(bool enabled)
{
    if (enabled) {
        ui->page3TitleLabel->setText(tr("Blue for Active Features & Verified Identity"));
        ui->page3ContentLabel->setText(tr("The blue bar at the top of the card means that feature is active or you "
                                          "are verified."));
    } else {
        ui->page3TitleLabel->setText(tr("Blue for Active Features"));
        ui->page3ContentLabel->setText(tr("The blue bar at the top of the card means that feature is active."));
    }
}

void FTUWidget::onNextButtonClicked()
{
    const int index = ui->stackedWidget->currentIndex();
    KYV_LOG(LOG_DEBUG, "onNextButtonClicked called, index is " + std::to_string(index));
    // Index 2 is the last page: 0 goes to 1, 1 to 2, and at 2 the click has no effect.
    if (index < 2)
        ui->stackedWidget->setCurrentIndex(index + 1);
}

void FTUWidget::onBackButtonClicked()
{
    const int index = ui->stackedWidget->currentIndex();
    KYV_LOG(LOG_DEBUG, "onBackButtonClicked called, index is " + std::to_string(index));
    if (index > 0)
        ui->stackedWidget->setCurrentIndex(index - 1);
}

void FTUWidget::onExitLinkActivated(const QString&)
{
    emit done();
}
