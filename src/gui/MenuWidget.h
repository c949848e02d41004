#pragma once

#include <QFrame>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

class MenuWidgetForm;
class NotificationWidget;
class QTimer;

// The dark panel the main window slides in: the organisation's support
// contacts, the staged update offer, the support-log gathering, and the
// banners of failed checks (at most one per title), whose count the window
// shows on its menu button.
class MenuWidget : public QFrame {
    Q_OBJECT

public:
    static constexpr int kLogsLabelResetMs = 10000;

    explicit MenuWidget(QWidget* parent = nullptr);
    ~MenuWidget() override;

    void setSupportTitle(const QString& title);
    void setSupportPhone(const QString& phone);
    void setSupportEmail(const QString& email);
    void clearConnectionNotifications();
    // For tests: how long the answer of a log gathering stays shown.
    void setLogsLabelResetMs(int ms);

signals:
    void performUpdate();
    void notificationCountChanged(int count);

public slots:
    void onAnalyzerFailed(const QString& title, const QString& message, bool isConnectionType);
    void onAnalyzerPassed(const QString& title);

private slots:
    void onBottomRightLabelLinkActivated(const QString& link);
    void doneGatheringLogs(const QString& url);
    void onLogsError(const QString& message);
    void resetGatherLogsLabel();
    void onUpdateReady(bool ready);
    void onUpdateLinkClicked(const QString& link);
    void onNotificationClosed();
    void onNotificationLinkActivated(const QString& link);
    void showSupport(int errorCode);
    void testNotifications();

private:
    void sendNotificationCount();
    void updateSupportLabels(bool noneOpen);
    void updateVersionLabel();
    void clearAllNotifications();
    void dropBanner(NotificationWidget* banner);

    std::unique_ptr<MenuWidgetForm> ui;
    std::atomic<bool> updateAvailable{false};
    QList<QPointer<NotificationWidget>> openNotifications;
    QMap<QString, QPointer<NotificationWidget>> notificationsByTitle;
    QStringList connectionNotificationTitles;
    QString logsErrorMessage;
    // One reset for the label: a new gathering stops the answer's reset.
    QTimer* logsLabelReset = nullptr;
};
