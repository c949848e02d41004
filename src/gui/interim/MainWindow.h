#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QString>

#include <atomic>

// Stands in for the main window until it is built: one card with the
// program's name, the connection to the core service and the last VPN
// state, its header strip blue while connected.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static MainWindow* instance(const QString& pin, const QString& deployKey);
    static bool instanceExists();
    static bool isExiting();
    static void destroyInstance();

public slots:
    void messageReceived(const QString& message);

private:
    MainWindow();
    ~MainWindow() override;
    void showCoreConnection(bool connected);
    void showVpnState(int state);
    void shown(const QString& what);

    QWidget* mHeaderStrip = nullptr;
    QLabel* mConnectionLabel = nullptr;
    QLabel* mStateLabel = nullptr;
    std::atomic<bool> mExiting{false};
};
