#pragma once

#include <QFrame>
#include <QString>

#include <memory>

class ConfirmWidgetForm;
class QTimer;

// The panel that asks before the tunnel is paused, LAN ZeroTrust is
// disabled or the program exits. It only reports the user's answer by its
// signals; doing nothing for a while counts as declining.
class ConfirmWidget : public QFrame {
    Q_OBJECT

public:
    explicit ConfirmWidget(QWidget* parent = nullptr);
    ~ConfirmWidget() override;

    void setExitAllowed(bool allowed) { exitAllowed = allowed; }

    // For tests: how long one second of the close timer lasts.
    void setCloseTimerSecondMs(int ms) { mSecondMs = ms; }

signals:
    void pause(int minutes);
    void keepVPNActive();
    void pauseLZT(int minutes);
    void keepLZTActive();
    void shutDown();

public slots:
    void confirmVPNPause();
    void confirmLZTPause();
    void confirmExit();
    void closeTimerFired();
    void saseOptionChosen(int index);
    void lztOptionChosen(int index);
    void exitLinkActivated(const QString& link);

private:
    void startCloseTimer(int seconds);

    std::unique_ptr<ConfirmWidgetForm> ui;
    QTimer* closeTimer = nullptr;
    bool exitAllowed = true;
    int mSecondMs = 1000;
};
