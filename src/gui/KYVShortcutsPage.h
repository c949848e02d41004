#pragma once

#include <QWebEnginePage>

// The back end's shortcuts page. It never follows a clicked link itself:
// ShortcutsLink decides what the click starts.
class KYVShortcutsPage : public QWebEnginePage {
    Q_OBJECT

public:
    KYVShortcutsPage(QWebEngineProfile* profile, QObject* parent);

signals:
    void showMore();
    // loadFinished without the failure the engine reports for a clicked
    // link the page declined to follow: the page itself stays as it was.
    void pageLoadFinished(bool ok);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    bool mDeclinedLink = false;
};
