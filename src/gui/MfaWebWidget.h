#pragma once

#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

class KYVMFAPage;
class MfaWebWidgetForm;
class QLabel;
class QMovie;
class QPropertyAnimation;
class QToolButton;
class QWebEngineView;

// The embedded sign-in view of the identity provider. A load is visible
// (the main window shows the view) or silent (the main window waits
// disabled while a remembered sign-in may complete by itself; a page that
// stays without success is revealed after an idle wait). The success
// redirect reports the signed-in e-mail by authorized().
class MfaWebWidget : public QWidget {
    Q_OBJECT

public:
    explicit MfaWebWidget(QWidget* parent);
    ~MfaWebWidget() override;

    void load(const QString& url, bool silent);
    void clearPage();
    qint64 renderProcessPid() const;

    // The folder that keeps the signed-in account's cookies and site data
    // (a Windows path), one per account.
    static QString storageFolder(const QString& account);

    // For tests: the idle wait's limit (5 s) and the delay before a failed
    // page is reloaded (10 s).
    void setIdleLimit(std::chrono::milliseconds limit) { mIdleLimit = limit; }
    void setReloadDelayMs(int ms) { mReloadDelayMs = ms; }

signals:
    void authorized(const QString& email);
    void launchExternalMFA();

protected:
    void hideEvent(QHideEvent* event) override;

private slots:
    void loadStarted();
    void loadFinished(bool ok);
    void urlChanged(const QUrl& url);
    void onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus terminationStatus, int exitCode);
    void closeClicked();
    void helpClicked();

private:
    bool isLoginSuccess(const QUrl& url) const;
    void idleWait(std::chrono::milliseconds limit);
    void revealAfterIdle();
    void releaseParent();
    void endIdleWait();

    std::unique_ptr<MfaWebWidgetForm> ui;
    KYVMFAPage* mPage = nullptr;
    QLabel* mLoaderLabel = nullptr;
    QMovie* mLoaderMovie = nullptr;
    QToolButton* mCloseButton = nullptr;
    QToolButton* mHelpButton = nullptr;
    QWebEngineView* mView = nullptr;
    bool mHelpExpanded = false;
    QPropertyAnimation* mExpandPos = nullptr;
    QPropertyAnimation* mExpandMinimum = nullptr;
    QPropertyAnimation* mExpandMaximum = nullptr;
    QPropertyAnimation* mCollapsePos = nullptr;
    QPropertyAnimation* mCollapseMinimum = nullptr;
    QPropertyAnimation* mCollapseMaximum = nullptr;
    bool mSilent = false;
    bool mFinished = false;
    std::condition_variable mIdleCondition;
    std::mutex mIdleMutex;
    std::future<void> mIdleTask;
    // Only a redirect from the host the sign-in was loaded from counts.
    QUrl mLoginUrl;

    std::chrono::milliseconds mIdleLimit{5000};
    int mReloadDelayMs = 10000;

    // Tells a running idle wait to stop without acting; under mIdleMutex.
    static bool sIdleCancelled;
};
