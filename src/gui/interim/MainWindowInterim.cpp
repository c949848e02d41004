// The main window's shortcuts-page methods, whose full forms come with
// later work; until then they only say that they are not built.
#include "common/log/Log.h"
#include "gui/MainWindow.h"

namespace {

void notBuilt(const char* method)
{
    Log::write(QStringLiteral("MainWindow::%1 is not built yet").arg(method), 3);
}

} // namespace

void MainWindow::loadShortcuts(bool)
{
    notBuilt("loadShortcuts");
}

void MainWindow::onShowMore()
{
    notBuilt("onShowMore");
}

void MainWindow::onCloseShortcuts()
{
    notBuilt("onCloseShortcuts");
}

void MainWindow::onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus, int)
{
    notBuilt("onRenderProcessTerminated");
}
