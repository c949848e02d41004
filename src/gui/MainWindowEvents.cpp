// The main window's own events: the cards' hover looks and clicks, closing
// to the tray, minimising.
#include "common/log/Log.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/CardBackWidget.h"
#include "gui/GuiTexts.h"
#include "gui/LogLines.h"
#include "gui/MainWindow.h"
#include "gui/MfaWebWidget.h"
#include "gui/StyleHelpers.h"
#include "gui/TrayIconManager.h"
#include "gui/Ui_MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "platform/registry/AppSettings.h"

#include <QCloseEvent>
#include <QFrame>
#include <QStackedWidget>
#include <QSvgWidget>
#include <QTimer>
#include <QWebEnginePage>
#include <QtDebug>

using kyv::platform::AppSettings;

using guilog::debug;

// Hover and release on a feature card while the card back is closed; a
// release turns the cards flat under the card back's page.
void MainWindow::cardHover(QWidget* card, QSvgWidget* more, QEvent* event, int page)
{
    switch (event->type()) {
    case QEvent::Enter:
        setCursor(Qt::PointingHandCursor);
        more->load(kMoreHoverImage);
        applyCardHoverStyle(card);
        break;
    case QEvent::Leave:
        unsetCursor();
        more->load(kMoreOffImage);
        applyCardStyle(card);
        break;
    case QEvent::MouseButtonRelease:
        unsetCursor();
        for (QWidget* each : {static_cast<QWidget*>(ui->saseFrame), static_cast<QWidget*>(ui->endpointFrame),
                              static_cast<QWidget*>(ui->lztFrame), static_cast<QWidget*>(ui->siemFrame)})
            removeCardShadow(each);
        debug(QStringLiteral("Card clicked, showing card back page %1").arg(page));
        // The card back opens only after all four cards have lost their shadow; from then on
        // eventFilter skips the cards' hover handling, so a late Enter or Leave cannot style them
        // again underneath it.
        mCardBack->showCardBack(page);
        shown();
        break;
    default:
        break;
    }
}

// Only watches: whatever it does for a card, the event still goes on to the base class, whose
// answer is returned. The two feature cards react only while the card back is closed, the MFA card
// at any time.
bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (!mCardBack->isVisible()) {
        if (watched == ui->saseFrame)
            cardHover(ui->saseFrame, ui->saseElipsis, event, 0);
        else if (watched == ui->endpointFrame && mEndpointCardActive)
            cardHover(ui->endpointFrame, ui->endpointElipsis, event, 1);
    }
    if (watched == ui->mfaFrame) {
        switch (event->type()) {
        case QEvent::Enter:
            // The hover look and the click both need auth level 1. The Leave case has no such
            // test, so a card that lit up is reset even if the level changed while the pointer was
            // over it.
            if (mAuthLevel == 1) {
                setCursor(Qt::PointingHandCursor);
                ui->mfaArrowWidget->load(QStringLiteral(":/images/right_arrow_hover.svg"));
                applyCardHoverStyle(ui->mfaFrame);
            }
            break;
        case QEvent::Leave:
            unsetCursor();
            ui->mfaArrowWidget->load(QStringLiteral(":/images/right_arrow_off.svg"));
            applyCardStyle(ui->mfaFrame);
            break;
        case QEvent::MouseButtonRelease:
            unsetCursor();
            debug(QStringLiteral("MFA clicked, auth level %1").arg(mAuthLevel.load()));
            if (mAuthLevel == 1)
                showMFA();
            break;
        default:
            break;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// Closing ends the program on pages 1, 2 and 4 and otherwise only hides the window to the tray. An
// exit already under way can also arrive here through close(); userShutDown then returns at once
// because mExiting is set.
void MainWindow::closeEvent(QCloseEvent* event)
{
    const AppSettings user(AppSettings::Scope::User);
    // Saved before the page is looked at, so both ways of closing keep the position. It is written
    // in the text form QSettings uses for a point: x 120 and y 80 give "@Point(120 80)".
    user.setValue("pos", QStringLiteral("@Point(%1 %2)").arg(pos().x()).arg(pos().y()).toStdString());
    const int page = ui->stackedWidget->currentIndex();
    if (page == 1 || page == 2 || page == 4) {
        userShutDown();
        return;
    }
    // Ignoring the event keeps Qt from closing the window itself; the hide() further down takes it
    // off the screen.
    event->ignore();
    debug("closeEvent: GUI state is not updating, so updating tray icon manager");
    // The remaining time is in milliseconds and the division drops the rest, so 150000 ms is shown
    // as 2 minutes.
    if (mVpnState == VPNServiceManager::Connected)
        TrayIconManager::instance()->showProtectedMessage();
    else if (mPauseTimer && mPause)
        TrayIconManager::instance()->showPausedMessage(mPauseTimer->remainingTime() / 60000);
    // Hiding during an exit is not the user's choice, so the stored value is then left as it was.
    if (!mExiting) {
        debug("Hiding main window, only tray icon visible");
        user.setValue("WindowHidden", "true");
    }
    hide();
    if (!webGuiEnabled || !mMfaWidget)
        return;
    terminateProcess(mMfaWidget->renderProcessPid());
    terminateProcess(mShortcutsPage ? mShortcutsPage->renderProcessPid() : 0);
    terminateProcess(mLargeShortcutsPage ? mLargeShortcutsPage->renderProcessPid() : 0);
}

void MainWindow::changeEvent(QEvent* event)
{
    event->accept();
    if (event->type() != QEvent::WindowStateChange)
        return;
    const AppSettings user(AppSettings::Scope::User);
    // Both comparisons are exact, so a maximised window writes nothing and the earlier value
    // stays.
    if (windowState() == Qt::WindowMinimized)
        user.setValue("WindowMinimized", "true");
    else if (windowState() == Qt::WindowNoState)
        user.setValue("WindowMinimized", "false");
}

bool MainWindow::event(QEvent* event)
{
    if (event->type() == QEvent::WinIdChange)
        qDebug() << "winIdChange event";
    return QMainWindow::event(event);
}
