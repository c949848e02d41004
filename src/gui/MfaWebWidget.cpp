/*
 * Shows a sign-in page in an embedded web view and reports success through the authorized signal.
 * In a silent load the widget is meant to stay hidden: a finished page starts a wait on a worker
 * thread, a success URL ends that wait, and a timeout queues revealAfterIdle on the GUI thread.
 * The two threads exchange their flags under mIdleMutex, and mIdleCondition wakes the worker.
 * endIdleWait has to come before a new wait and before destruction. If the parent is disabled
 * during a silent load, releaseParent gives it back.
 */
#include "gui/MfaWebWidget.h"

#include "common/KYVLogger.h"
#include "gui/GuiTexts.h"
#include "gui/MfaWebWidgetForm.h"
#include "gui/StyleHelpers.h"
#include "gui/KYVMFAPage.h"
#include "platform/files/PrivateFolder.h"
#include "platform/host/WinPath.h"
#include "platform/processes/ProcessIdentity.h"
#include "platform/processes/ProcessLauncher.h"

#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QMovie>
#include <QPropertyAnimation>
#include <QTimer>
#include <QToolButton>
#include <QUrlQuery>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {

void log(LogLevel level, const QString& text)
{
    KYV_LOG(level, text.toStdString());
}

const QString kDataFolder = QStringLiteral("c:\\ProgramData\\KYV Connect\\");
// The address the view reports after clearPage(), since setHtml() turns the markup into a data
// URL. It must change together with the markup there.
const QString kClearedPageUrl = QStringLiteral("data:text/html;charset=UTF-8,%3Chtml%3E%3C%2Fhtml%3E");
const QString kSuccessPath = QStringLiteral("/v1/login/success");
constexpr int kHelpRightEdge = 566;
constexpr int kHelpTop = 21;
constexpr int kAnimationMs = 250;

QString currentAccount()
{
    using kyv::platform::ProcessLauncher;
    const auto token = ProcessLauncher::token(kyv::platform::ProcessIdentity::processId());
    return token ? QString::fromStdString(token->account) : QStringLiteral("unknown");
}

QPropertyAnimation* animation(QObject* target, const char* property, const QVariant& from, const QVariant& to)
{
    auto* made = new QPropertyAnimation(target, property, target);
    made->setDuration(kAnimationMs);
    made->setStartValue(from);
    made->setEndValue(to);
    return made;
}

} // namespace

bool MfaWebWidget::sIdleCancelled = false;

QString MfaWebWidget::storageFolder(const QString& account)
{
    // An account name becomes one plain folder name.
    QString folder;
    for (const QChar c : account)
        folder += c.isLetterOrNumber() || c == '-' || c == '.' ? c : QChar('_');
    // An empty name becomes "_" and ".." becomes "_..", so the result cannot stand for the folder
    // itself or its parent.
    if (folder.isEmpty() || folder.startsWith('.'))
        folder.prepend('_');
    return kDataFolder + "qtwebdata\\" + folder;
}

MfaWebWidget::MfaWebWidget(QWidget* parent) : QWidget(parent), ui(std::make_unique<MfaWebWidgetForm>())
{
    ui->setupUi(this);
    applyCardStyle(ui->webViewFrame);

    mView = new QWebEngineView(this);
    mView->setGeometry(18, 8, 600, 374);

    // Cookies and site data stay on disk, so that a remembered sign-in can
    // complete silently; each account keeps its own.
    auto* profile = new QWebEngineProfile("KYV", mView);
    const std::string storage = storageFolder(currentAccount()).toStdString();
    const auto hostStorage = kyv::platform::WinPath::toHost(storage);
    if (!kyv::platform::PrivateFolder::create(hostStorage))
        log(LOG_ERROR, QStringLiteral("Web view storage folder %1 is not private to this account").arg(QString::fromStdString(storage)));
    profile->setPersistentStoragePath(QString::fromStdString(hostStorage.string()));
    // With the engine's own error page off, what follows a failed load is left to loadFinished().
    profile->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    mPage = new KYVMFAPage(profile, mView);
    connect(mPage, &QWebEnginePage::renderProcessTerminated, this, &MfaWebWidget::onRenderProcessTerminated);
    mView->setPage(mPage);
    connect(mView, &QWebEngineView::loadStarted, this, &MfaWebWidget::loadStarted);
    connect(mView, &QWebEngineView::loadFinished, this, &MfaWebWidget::loadFinished);
    connect(mView, &QWebEngineView::urlChanged, this, &MfaWebWidget::urlChanged);

    mLoaderLabel = new QLabel(this);
    mLoaderLabel->setObjectName("mLoaderLabel");
    mLoaderLabel->setGeometry(290, 163, 64, 64);
    mLoaderMovie = new QMovie(":/images/blue-loader.gif", QByteArray(), this);
    mLoaderLabel->setMovie(mLoaderMovie);

    mCloseButton = new QToolButton(this);
    mCloseButton->setObjectName("mCloseButton");
    mCloseButton->setCursor(Qt::PointingHandCursor);
    mCloseButton->setGeometry(574, kHelpTop, 26, 26);
    mCloseButton->setIcon(QIcon(":/images/small-dark-close.svg"));
    mCloseButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    connect(mCloseButton, &QToolButton::clicked, this, &MfaWebWidget::closeClicked);

    mHelpButton = new QToolButton(this);
    mHelpButton->setObjectName("mHelpButton");
    mHelpButton->setCursor(Qt::PointingHandCursor);
    mHelpButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    mHelpButton->setFixedHeight(26);
    connect(mHelpButton, &QToolButton::clicked, this, &MfaWebWidget::helpClicked);
    mHelpButton->stackUnder(mCloseButton);
    mCloseButton->setStyleSheet(kMfaToolButtonStyle);
    mHelpButton->setStyleSheet(kMfaToolButtonStyle);

    const QFontMetrics metrics(mHelpButton->font());
    const int collapsed = metrics.boundingRect(kMfaNeedHelpText).width() + 10;
    const int expanded = metrics.boundingRect(kMfaTroubleText).width() + 10;
    // Both positions end at x = 566, 8 pixels left of the close button. With widths of 100 and
    // 160, x goes from 466 to 406, so the button grows to the left.
    const QPoint collapsedAt(kHelpRightEdge - collapsed, kHelpTop);
    const QPoint expandedAt(kHelpRightEdge - expanded, kHelpTop);
    const QSize collapsedSize(collapsed, 26);
    const QSize expandedSize(expanded, 26);
    mExpandPos = animation(mHelpButton, "pos", collapsedAt, expandedAt);
    // Minimum and maximum are animated together, because setFixedWidth() below pins both and the
    // width must lie between them.
    mExpandMinimum = animation(mHelpButton, "minimumSize", collapsedSize, expandedSize);
    mExpandMaximum = animation(mHelpButton, "maximumSize", collapsedSize, expandedSize);
    mCollapsePos = animation(mHelpButton, "pos", expandedAt, collapsedAt);
    mCollapseMinimum = animation(mHelpButton, "minimumSize", expandedSize, collapsedSize);
    mCollapseMaximum = animation(mHelpButton, "maximumSize", expandedSize, collapsedSize);
    mHelpButton->setText(kMfaNeedHelpText);
    mHelpButton->move(collapsedAt);
    mHelpButton->setFixedWidth(collapsed);

    mView->stackUnder(mCloseButton);
    mView->stackUnder(mLoaderLabel);
    mView->stackUnder(mHelpButton);
}

MfaWebWidget::~MfaWebWidget()
{
    // The worker uses this object's mutex and condition, so it must have ended before they are
    // destroyed.
    endIdleWait();
    // The page goes before the profile it was made on.
    delete mPage;
}

void MfaWebWidget::load(const QString& url, bool silent)
{
    mSilent = silent;
    {
        std::lock_guard lock(mIdleMutex);
        mFinished = false;
    }
    // Stored before loading, because isLoginSuccess() compares later URLs with it.
    mLoginUrl = QUrl(url, QUrl::TolerantMode);
    mPage->load(mLoginUrl);
    mLoaderMovie->start();
}

void MfaWebWidget::clearPage()
{
    mView->setHtml("<html></html>", QUrl());
}

qint64 MfaWebWidget::renderProcessPid() const
{
    return mPage->renderProcessPid();
}

void MfaWebWidget::loadStarted()
{
    if (mView->isVisible())
        log(LOG_INFO, "web view load started");
}

void MfaWebWidget::endIdleWait()
{
    if (!mIdleTask.valid())
        return;
    {
        // Set under the lock, so that the worker cannot miss the change between testing its
        // condition and going to sleep. The lock is released before wait(), since the worker needs
        // it to wake up.
        std::lock_guard lock(mIdleMutex);
        sIdleCancelled = true;
    }
    mIdleCondition.notify_all();
    mIdleTask.wait();
    mIdleTask = {};
}

void MfaWebWidget::loadFinished(bool ok)
{
    log(LOG_INFO, QStringLiteral("web view load finished ok: %1").arg(ok ? 1 : 0));
    if (ok) {
        if (mSilent) {
            // A further page restarts the wait, so the limit counts from the last finished load.
            endIdleWait();
            bool finished;
            {
                std::lock_guard lock(mIdleMutex);
                finished = mFinished;
            }
            // No wait is needed if the success URL came before this signal or if the page is
            // already on screen.
            if (!finished && !mView->isVisible()) {
                log(LOG_DEBUG, "Web view starting idle timer");
                {
                    std::lock_guard lock(mIdleMutex);
                    // endIdleWait() may have left the flag set, and the new worker would then quit
                    // at once.
                    sIdleCancelled = false;
                }
                // The future is kept in a member because the destructor of one from std::async
                // blocks until the task ends.
                mIdleTask = std::async(std::launch::async, [this, limit = mIdleLimit] { idleWait(limit); });
            } else {
                log(LOG_DEBUG, "Web view NOT starting idle timer");
            }
        }
        mLoaderLabel->hide();
        mLoaderMovie->stop();
        return;
    }
    if (mView->isVisible()) {
        log(LOG_WARN, "Reloading mfa page since it failed after 10 seconds");
        // The view is the timer's context, so the reload is dropped if the view is deleted first.
        // A reload that fails while the view is visible leads back here, so the retries go on.
        QTimer::singleShot(mReloadDelayMs, mView, [view = mView] { view->reload(); });
        return;
    }
    // A silent attempt that cannot load would leave the main window
    // disabled, waiting for a page that never comes.
    if (mSilent && parentWidget() && !parentWidget()->isEnabled()) {
        log(LOG_WARN, "Web view silent load failed, enabling parent");
        releaseParent();
    }
}

// port(443) supplies a default, so a URL without a port matches one that names 443.
bool MfaWebWidget::isLoginSuccess(const QUrl& url) const
{
    if (!url.path(QUrl::FullyDecoded).startsWith(kSuccessPath, Qt::CaseSensitive))
        return false;
    // Any page the view reaches could name this path: only the login's own
    // host over https may report a sign-in.
    const bool ours = url.scheme() == "https" && mLoginUrl.scheme() == "https" &&
        url.host().compare(mLoginUrl.host(), Qt::CaseInsensitive) == 0 &&
        url.port(443) == mLoginUrl.port(443);
    if (!ours)
        log(LOG_WARN, QStringLiteral("Web view ignores a login success URL from %1, not from %2").arg(url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString(), mLoginUrl.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString()));
    return ours;
}

// A success URL without a query, or with a "ref" other than "auth", still emits authorized, but
// with an empty email; receivers must accept that.
void MfaWebWidget::urlChanged(const QUrl& url)
{
    log(LOG_INFO, QStringLiteral("Web view url changed to: %1").arg(url.toString()));
    if (!isLoginSuccess(url))
        return;
    QString email;
    if (url.hasQuery()) {
        const QUrlQuery query(url);
        if (query.queryItemValue("ref") == "auth")
            // The address as the user reads it: the pretty form keeps "%40"
            // for "@" inside a query value.
            email = query.queryItemValue("email", QUrl::FullyDecoded);
        else
            log(LOG_WARN, "We view login success URL query does not have a 'ref' property or the property value is invalid");
    } else {
        log(LOG_WARN, "Web view login success URL does not have a query");
    }
    log(LOG_DEBUG, QStringLiteral("Web view authorization succeeded, email=%1").arg(email));
    emit authorized(email);
    hide();
    if (mSilent) {
        log(LOG_DEBUG, "Web view MFA finished");
        {
            // Lets a waiting worker leave without revealing the widget. If no wait has begun yet,
            // loadFinished() sees the flag and starts none.
            std::lock_guard lock(mIdleMutex);
            mFinished = true;
        }
        mIdleCondition.notify_all();
    }
}

// Runs on the worker thread. The condition is tested again after each wake-up, so a spurious one
// does not end the wait; getting past both checks means that the time ran out.
void MfaWebWidget::idleWait(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mIdleMutex);
    const auto until = std::chrono::steady_clock::now() + limit;
    mIdleCondition.wait_until(lock, until, [this] { return mFinished || sIdleCancelled; });
    if (sIdleCancelled)
        return;
    if (mFinished) {
        log(LOG_DEBUG, "Web view MFA finished in time");
        return;
    }
    // The widgets belong to the GUI thread.
    QMetaObject::invokeMethod(
        this, [this] { revealAfterIdle(); }, Qt::QueuedConnection);
}

void MfaWebWidget::revealAfterIdle()
{
    // clearPage() does not end the wait, so the timeout can still arrive for an emptied view.
    if (mView->url().toString() == kClearedPageUrl) {
        log(LOG_DEBUG, "Web view was cleared while idle, not showing");
        return;
    }
    log(LOG_DEBUG, "Web view idled for 5 seconds, showing...");
    // Comes before show(), because the child of a disabled parent is disabled too and would take
    // no input.
    releaseParent();
    show();
}

void MfaWebWidget::releaseParent()
{
    if (QWidget* parent = parentWidget()) {
        parent->setEnabled(true);
        parent->unsetCursor();
    }
}

void MfaWebWidget::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A silent load that is hidden while the parent is still disabled would otherwise leave it so.
    if (mSilent && parentWidget() && !parentWidget()->isEnabled()) {
        log(LOG_DEBUG, "hideEvent: enable parent");
        releaseParent();
    }
}

void MfaWebWidget::closeClicked()
{
    mHelpButton->setText(kMfaNeedHelpText);
    mCollapsePos->start();
    mCollapseMinimum->start();
    mCollapseMaximum->start();
    mHelpExpanded = false;
    mLoaderMovie->stop();
    hide();
}

// The first click expands the button, the second closes the widget and asks for the external
// sign-in. closeClicked() clears mHelpExpanded, so the sequence starts over next time.
void MfaWebWidget::helpClicked()
{
    if (mHelpExpanded) {
        closeClicked();
        emit launchExternalMFA();
        return;
    }
    mHelpButton->setText(kMfaTroubleText);
    mExpandPos->start();
    mExpandMinimum->start();
    mExpandMaximum->start();
    mHelpExpanded = true;
}

// Only logs the end of the render process and reloads nothing. sender() is null when the slot is
// called directly, hence the test.
void MfaWebWidget::onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus terminationStatus,
                                             int exitCode)
{
    log(LOG_WARN, QStringLiteral("Render Process terminated, page %1 status %2 exit code %3").arg(sender() ? sender()->objectName() : QString()).arg(int(terminationStatus)).arg(exitCode));
}
