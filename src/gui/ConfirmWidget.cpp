/*
 * Asks the user to confirm a pause or an exit and turns the answer into signals, leaving the
 * action itself to the receiver. A confirm slot picks the page and starts a countdown but does not
 * show the panel. A choice in a list or a click on the exit link emits its signal at once, while a
 * button or the expired countdown ends in closeTimerFired, which declines and hides the panel. One
 * timer serves all the pages.
 */
#include "gui/ConfirmWidget.h"

#include "common/KYVLogger.h"
#include "gui/ConfirmWidgetForm.h"
#include "gui/GuiTexts.h"
#include "gui/StyleHelpers.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>

namespace {

// These indexes must match the order in which ConfirmWidgetForm::setupUi adds its pages.
constexpr int kPausePage = 0;
constexpr int kLztPage = 1;
constexpr int kExitPage = 2;
constexpr int kCantExitPage = 3;
constexpr int kCloseSeconds = 20;
constexpr int kCantExitSeconds = 5;

// The log text and the length that goes out with the signal; -1 stands for a pause until restart.
struct Choice {
    const char* line;
    int minutes;
};

// By list index; index 0 is the prompt.
constexpr Choice kPauseChoices[] = {{nullptr, 0}, {"pausing for 30 minutes", 30}, {"pausing for 1 hour", 60}, {"pausing for 4 hours", 240}, {"pausing until restart", -1}};
constexpr Choice kLztChoices[] = {{nullptr, 0}, {"pausing lzt for 30 minutes", 30}, {"pausing lzt for 1 hour", 60}, {"pausing lzt for 4 hours", 240}};

// The widget's parent must carry a QGridLayout that holds the widget directly, because the cast
// result is used unchecked.
void centreInCell(QWidget* widget)
{
    auto* grid = qobject_cast<QGridLayout*>(widget->parentWidget()->layout());
    grid->setAlignment(widget, Qt::AlignHCenter);
}

void frameList(QComboBox* list)
{
    list->setItemDelegate(new QStyledItemDelegate(list));
    // Done before setView: window() is the popup frame around the list, and that frame stays when
    // the view is replaced.
    list->view()->window()->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    list->setView(new QListView(list));
    applyComboBoxStyle(list);
}

} // namespace

ConfirmWidget::ConfirmWidget(QWidget* parent) : QFrame(parent), ui(std::make_unique<ConfirmWidgetForm>())
{
    ui->setupUi(this);
    for (QWidget* title : {ui->confirmSASELabel, ui->exitLabel, ui->lztLabel})
        title->setStyleSheet(kConfirmTitleStyle);
    for (QWidget* message : {ui->confirmSASESubLabel, ui->exitSubLabel, ui->saseOrLabel, ui->exitOrLabel,
                             ui->lztOrLabel, ui->lztSubLabel})
        message->setStyleSheet(kConfirmMessageStyle);
    for (QWidget* button : {ui->saseButton, ui->lztButton, ui->exitButton})
        applyPrimaryButtonStyle(button);
    // The casts give the braced list one element type, which the loop needs because buttons and
    // labels are mixed.
    for (QWidget* widget : {static_cast<QWidget*>(ui->saseButton), static_cast<QWidget*>(ui->saseOrLabel),
                            static_cast<QWidget*>(ui->exitButton), static_cast<QWidget*>(ui->exitLinkLabel),
                            static_cast<QWidget*>(ui->exitOrLabel)})
        centreInCell(widget);

    // A button declines exactly as the close timer does.
    for (QPushButton* button : {ui->exitButton, ui->saseButton, ui->lztButton})
        connect(button, &QPushButton::clicked, this, &ConfirmWidget::closeTimerFired);
    connect(ui->exitLinkLabel, &QLabel::linkActivated, this, &ConfirmWidget::exitLinkActivated);
    connect(ui->disableSASEComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ConfirmWidget::saseOptionChosen);
    connect(ui->disableLZTComboBox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ConfirmWidget::lztOptionChosen);
    frameList(ui->disableSASEComboBox);
    frameList(ui->disableLZTComboBox);
}

// Defined here, where ConfirmWidgetForm is a complete type, as unique_ptr needs to delete it.
ConfirmWidget::~ConfirmWidget() = default;

void ConfirmWidget::confirmVPNPause()
{
    // Without the reset, picking the same entry as last time would be no index change and emit
    // nothing. The reset itself may call saseOptionChosen(0), which returns at once.
    ui->disableSASEComboBox->setCurrentIndex(0);
    ui->stackedWidget->setCurrentIndex(kPausePage);
    startCloseTimer(kCloseSeconds);
}

void ConfirmWidget::confirmLZTPause()
{
    KYV_LOG(LOG_DEBUG, "ConfirmLZTPause called");
    ui->disableLZTComboBox->setCurrentIndex(0);
    ui->stackedWidget->setCurrentIndex(kLztPage);
    startCloseTimer(kCloseSeconds);
}

void ConfirmWidget::confirmExit()
{
    KYV_LOG(LOG_DEBUG, "ConfirmExit called");
    // The permission is read when the question is asked, so a later setExitAllowed does not switch
    // a page already chosen.
    if (exitAllowed) {
        ui->stackedWidget->setCurrentIndex(kExitPage);
        startCloseTimer(kCloseSeconds);
    } else {
        ui->stackedWidget->setCurrentIndex(kCantExitPage);
        startCloseTimer(kCantExitSeconds);
    }
}

void ConfirmWidget::closeTimerFired()
{
    // A timer that outlives a panel the main window hid has nothing to decline.
    if (!isVisible())
        return;
    KYV_LOG(LOG_DEBUG, "ConfirmWidget::closeTimerFired called");
    // Leaving the exit pages declines nothing: the prohibited notice must
    // not resume a pause the user chose (the receiver re-checks the tunnel).
    switch (ui->stackedWidget->currentIndex()) {
    case kPausePage:
        emit keepVPNActive();
        break;
    case kLztPage:
        emit keepLZTActive();
        break;
    default:
        break;
    }
    // After a button click the countdown is still running and would otherwise go on behind the
    // hidden panel.
    if (closeTimer)
        closeTimer->stop();
    hide();
}

void ConfirmWidget::saseOptionChosen(int index)
{
    if (index == 0)
        return;
    // Index 4 gives -1 minutes and index 2 gives 60; -1, an empty selection, and 5 or more end
    // here.
    if (index < 0 || index >= int(std::size(kPauseChoices))) {
        KYV_LOG(LOG_WARN, "unknown pause cloud index chosen somehow, doing nothing");
        return;
    }
    KYV_LOG(LOG_INFO, kPauseChoices[index].line);
    emit pause(kPauseChoices[index].minutes);
}

void ConfirmWidget::lztOptionChosen(int index)
{
    if (index == 0)
        return;
    // This table has no entry for "until restart", so 3 (240 minutes) is the last valid index.
    if (index < 0 || index >= int(std::size(kLztChoices))) {
        KYV_LOG(LOG_WARN, "unknown pause lzt index chosen somehow, doing nothing");
        return;
    }
    KYV_LOG(LOG_INFO, kLztChoices[index].line);
    emit pauseLZT(kLztChoices[index].minutes);
}

void ConfirmWidget::exitLinkActivated(const QString&)
{
    KYV_LOG(LOG_INFO, "Exit link clicked, telling main window to shut down");
    emit shutDown();
}

// Starting a running timer restarts it, so a new question gets its full time: 20 * 1000 = 20000 ms
// by default.
void ConfirmWidget::startCloseTimer(int seconds)
{
    if (!closeTimer) {
        closeTimer = new QTimer(this);
        closeTimer->setSingleShot(true);
        connect(closeTimer, &QTimer::timeout, this, &ConfirmWidget::closeTimerFired);
    }
    closeTimer->start(seconds * mSecondMs);
}
