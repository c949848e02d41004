/*
 * Hands clicked links to ShortcutsLink, carries out its decision and declines the navigation
 * itself. acceptNavigationRequest notes a declined main-frame click in mDeclinedLink, and the
 * loadFinished handler uses that note to swallow the failure the engine then reports.
 */
#include "gui/KYVShortcutsPage.h"

#include "common/log/Log.h"
#include "gui/ShortcutsLink.h"
#include "platform/shell/Shell.h"

KYVShortcutsPage::KYVShortcutsPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent)
{
    connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        const bool declined = mDeclinedLink;
        // The note counts for one loadFinished, so a later real failure is still reported.
        mDeclinedLink = false;
        if (!ok && declined)
            return;
        emit pageLoadFinished(ok);
    });
}

bool KYVShortcutsPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    // Loads, redirects and other navigations that are no click go the usual way.
    if (type != NavigationTypeLinkClicked)
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    Log::write(QStringLiteral("Navigation request in shortcuts to url %1").arg(url.toString()), 4);
    // The engine reports a declined main-frame navigation as a failed load.
    mDeclinedLink = isMainFrame;
    const ShortcutsLink link = ShortcutsLink::decide(url);
    switch (link.kind) {
    case ShortcutsLink::Kind::ShowMore:
        emit showMore();
        break;
    case ShortcutsLink::Kind::Program:
        Log::write(link.logLine, 4);
        kyv::platform::Shell::execute(link.program.toStdString(), link.parameters.toStdString());
        break;
    case ShortcutsLink::Kind::Open:
        kyv::platform::Shell::open(url.toString(QUrl::FullyEncoded).toStdString());
        break;
    case ShortcutsLink::Kind::Refuse:
        Log::write(link.logLine, 2);
        break;
    }
    return false;
}
