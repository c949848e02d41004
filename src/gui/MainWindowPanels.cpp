// The menu and utility buttons, the notification badge, the card back's
// close and the walkthrough's end.
#include "gui/CardBackWidget.h"
#include "gui/MainWindow.h"
#include "gui/StyleHelpers.h"
#include "gui/Ui_MainWindow.h"

#include <QFrame>
#include <QLabel>
#include <QPropertyAnimation>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QToolButton>

namespace {

// Keeps the window's buttons, their icons and the four subscription cards in step with the panels
// they open. Opening the utility panel takes the shadow off the cards before the card back is
// shown, and closing it, by the button or from the card back itself, styles them again. Both ways
// of closing must leave the same state behind: off icon and styled cards.
QList<QWidget*> cards(Ui_MainWindow& ui)
{
    return {ui.saseFrame, ui.endpointFrame, ui.lztFrame, ui.siemFrame};
}

} // namespace

void MainWindow::onNotificationCountChanged(int count)
{
    if (count == 0) {
        mNotificationBadge->hide();
        return;
    }
    mNotificationBadge->setText(QString::number(count));
    mNotificationBadge->show();
}

void MainWindow::menuToolButtonToggled(bool checked)
{
    if (checked) {
        mMenuOpenAnimation->start();
        ui->menuToolButton->setIcon(mMenuOnIcon);
    } else {
        mMenuCloseAnimation->start();
        ui->menuToolButton->setIcon(mMenuOffIcon);
    }
}

void MainWindow::onUtilityToolButtonToggled(bool checked)
{
    if (checked) {
        for (QWidget* card : cards(*ui))
            removeCardShadow(card);
        mCardBack->showCardBack(3);
        ui->utilityToolButton->setIcon(mUtilityOnIcon);
    } else {
        for (QWidget* card : cards(*ui))
            applyCardStyle(card);
        mCardBack->hide();
        ui->utilityToolButton->setIcon(mUtilityOffIcon);
    }
}

void MainWindow::onCardBackClosed()
{
    {
        // With its signals blocked, the button emits no toggled signal when it is unchecked; the
        // icon and the cards are therefore set by hand below.
        const QSignalBlocker quiet(ui->utilityToolButton);
        ui->utilityToolButton->setChecked(false);
    }
    ui->utilityToolButton->setIcon(mUtilityOffIcon);
    for (QWidget* card : cards(*ui))
        applyCardStyle(card);
}

void MainWindow::onFTUClosed()
{
    // The page is switched first, because updateCardBackGeometry returns at once while page 1 is
    // current.
    ui->bottomStackedWidget->setCurrentIndex(0);
    updateCardBackGeometry();
}
