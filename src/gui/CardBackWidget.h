#pragma once

#include <QDateTime>
#include <QFrame>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class CardBackWidgetForm;
class QMovie;
class QTimer;
class QToolButton;

// The back side of the main window's feature cards: the tunnel's details
// (duration, location, quality, addresses) or its reconnecting animation,
// the endpoint protections, LAN ZeroTrust and the utility agents. Fed by
// the core-service client's signals and by the main window's setters; it
// reports only that the user closed it.
class CardBackWidget : public QFrame {
    Q_OBJECT

public:
    explicit CardBackWidget(QWidget* parent = nullptr);
    ~CardBackWidget() override;

    void showCardBack(int page);
    void applyGUIState(int guiState);
    void resetDetails();
    void showReconnecting();
    void setLocation(const QString& location);
    void setPublicIP(const QString& address);
    void setVpnIP(const QString& address);
    void setPrivacyIP(const QString& address);
    void setShowQuality(bool show);
    void setUtilities(const QStringList& names);

    // For tests: the clock the duration is measured on, and the refresh
    // interval of the duration (a minute unless changed).
    void setClock(std::function<QDateTime()> nowUtc) { mNowUtc = std::move(nowUtc); }
    void setDurationRefreshMs(int ms) { mDurationRefreshMs = ms; }

    // The duration text for a connection made at `connected`, seen at `now`.
    static QString durationText(const QDateTime& connected, const QDateTime& now);

signals:
    void backClosed();

public slots:
    void setConnectionTime(const QDateTime& time);
    void updateConnectedTime();
    void closeClicked();
    void subscriptionData(const QString& jsonData);
    void hideShowSaseDetails(bool connected);

private:
    void updateQuality(const QString& text, const QString& color);
    void showLoading(class QLabel* label);
    void dropDurationTimer();

    std::unique_ptr<CardBackWidgetForm> ui;
    QToolButton* closeButton = nullptr;
    QDateTime connectedTime;
    QString lastConnectedTimeText;
    QTimer* durationTimer = nullptr;
    QMovie* loadingMovie = nullptr;
    QMovie* reconnectingMovie = nullptr;
    bool showQuality = true;
    std::atomic<bool> hasPrivacyIP{false};
    // No state yet: the tunnel rows keep their not-connected form.
    int lastGuiState = -1;

    std::function<QDateTime()> mNowUtc = [] { return QDateTime::currentDateTimeUtc(); };
    int mDurationRefreshMs = 60000;
};
