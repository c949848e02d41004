// The shortcuts views: loading the small page, opening and closing the
// large one, and the render processes' ends.
#include "common/log/Log.h"
#include "gui/DeveloperSwitch.h"
#include "gui/LogLines.h"
#include "gui/MainWindow.h"
#include "gui/WebGuiSwitch.h"
#include "platform/host/WinPath.h"
#include "platform/registry/AppSettings.h"

#include <QDateTime>
#include <QFrame>
#include <QMutexLocker>
#include <QPushButton>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

using kyv::platform::AppSettings;

using guilog::debug;

namespace {

constexpr qint64 kShortcutsReloadSeconds = 120;

std::function<qint64()> shortcutsClock = [] { return QDateTime::currentSecsSinceEpoch(); };

} // namespace

void MainWindow::setShortcutsClock(std::function<qint64()> nowSeconds)
{
    shortcutsClock = std::move(nowSeconds);
}

QUrl MainWindow::shortcutsAddress()
{
    QMutexLocker lock(&mHostMutex);
    // The identifier is one path segment, whatever it holds.
    return QUrl(QStringLiteral("https://%1/v2/agent/shortcuts/").arg(mApiHost) + QString::fromUtf8(QUrl::toPercentEncoding(getUDID())));
}

void MainWindow::loadShortcuts(bool force)
{
    // Logged first, so that every request shows, the ones that load nothing too.
    debug(QStringLiteral("Loading shortcuts force is %1").arg(force ? 1 : 0));
    if (!webGuiEnabled || !mShortcutsEnabled || !mShortcutsPage)
        return;
    const qint64 now = shortcutsClock();
    if (force)
        debug("Force loading shortcuts view");
    else if (now - mLastShortcutsLoad < kShortcutsReloadSeconds)
        return;
    QUrl address = shortcutsAddress();
    const AppSettings product(AppSettings::Scope::Machine);
    if (DeveloperSwitch::isOn()) {
        if (const auto path = product.value("shortcutsPath"))
            address = QUrl::fromLocalFile(QString::fromStdString(kyv::platform::WinPath::toHost(*path).string()));
    }
    debug(QStringLiteral("Loading shortcuts from %1").arg(address.toString()));
    mShortcutsPage->load(address);
    mLastShortcutsLoad = now;
}

void MainWindow::onShowMore()
{
    // Hidden rather than not visible: the large view opens while the window
    // itself is hidden too.
    if (!webGuiEnabled || !mLargeShortcutsView || !mLargeShortcutsView->isHidden())
        return;
    mLargeShortcutsFrame->show();
    mLargeShortcutsView->show();
    mBackButton->show();
    mLargeShortcutsPage->load(shortcutsAddress());
    shown();
}

void MainWindow::onCloseShortcuts()
{
    if (!webGuiEnabled || !mLargeShortcutsView)
        return;
    debug("Closing large shortcuts view");
    mLargeShortcutsFrame->hide();
    mLargeShortcutsView->hide();
    mBackButton->hide();
}

void MainWindow::onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus terminationStatus, int exitCode)
{
    const QString page = sender() ? sender()->objectName() : QString();
    Log::write(QStringLiteral("Render Process terminated, page %1 status %2 exit code %3").arg(page).arg(static_cast<int>(terminationStatus)).arg(exitCode), 2);
}
