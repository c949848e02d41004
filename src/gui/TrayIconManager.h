#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <atomic>
#include <memory>

class QAction;
class QMenu;

// The program's presence in the notification area: the icon with its image
// and tooltip, the context menu, the balloons shown when the window goes to
// the tray, and the identity entry that follows the core's notifications.
class TrayIconManager : public QObject {
    Q_OBJECT

public:
    // The image kinds of setTrayIcon.
    enum { kConnectingImage = 0,
           kActiveImage = 1,
           kDisconnectedImage = 2 };
    static constexpr int kBalloonMs = 10000;

    static TrayIconManager* instance();
    static bool exists();
    static void destroyInstance();

    ~TrayIconManager() override;

    void setTrayIcon(int kind);
    void showProtectedMessage();
    void showPausedMessage(int minutes);
    void setExitVisible(bool visible);
    // Marks an identity prompt as waiting for the user: the icon blinks and
    // a click on a balloon opens the prompt.
    void setMfaPending();

    // For tests and the window: what the icon shows.
    QSystemTrayIcon* trayIcon() const { return mTrayIcon.get(); }
    QMenu* menu() const { return mMenu.get(); }
    QString imagePath() const { return mImagePath; }
    // The balloon text last shown, for tests where no tray hosts the icon.
    QString lastBalloonText() const { return mLastBalloonText; }

signals:
    void mfaTriggered();
    void signoutTriggered();
    void detailsTriggered();
    void exitTriggered();

private slots:
    void actionActivated(QSystemTrayIcon::ActivationReason reason);
    void whiteLabelChanged();
    void mfaEnabled(bool enabled);
    void multipleUsers(bool multiple);
    void messageClicked();
    void blinkIcon();
    void authLevelChanged(int level);

private:
    explicit TrayIconManager(QObject* parent);
    void createTrayIcon();
    void createActions();
    void setImage(const QString& path);
    void showBalloon(const QString& text);

    std::unique_ptr<QSystemTrayIcon> mTrayIcon;
    std::unique_ptr<QMenu> mMenu;
    QAction* mNameAction = nullptr;
    QAction* mDetailsAction = nullptr;
    QAction* mAuthAction = nullptr;
    QAction* mExitAction = nullptr;
    QObject* mParent = nullptr;
    std::atomic<bool> mMultipleUsers{false};
    std::atomic<bool> mMfaPending{false};
    int mBlinkIndex = 0;
    std::atomic<int> mAuthLevel{0};
    QString mImagePath;
    QString mLastBalloonText;
};
