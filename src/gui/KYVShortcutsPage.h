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

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
};
