#pragma once

#include <QObject>
#include <QString>

#include <atomic>

class QTimer;

// Watches the product key's white-label values ("WhitelabelEnabled",
// "ApplicationName") and tells the rest of the program when labelling is
// switched or the name changes. The core writes the values; this only reads.
class WhiteLabel : public QObject {
    Q_OBJECT

public:
    static constexpr int kCheckIntervalMs = 60000;

    // The process-wide watcher, created on the first call; none once gone.
    static WhiteLabel* instance();
    static bool isEnabled();
    // For tests: the check interval of the watcher made next (the default
    // otherwise). The running watcher keeps its own.
    static void setCheckIntervalMs(int ms);

    QString applicationName() const;

signals:
    void whiteLabelChanged();
    void applicationNameChanged();

private slots:
    void checkSettings();

private:
    WhiteLabel();

    QString mApplicationName;
    QTimer* mTimer = nullptr;
    static std::atomic<bool> sEnabled;
};
