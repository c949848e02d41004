#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class NotificationWidgetForm;

// The dark banner over the menu panel: a title, a message that may hold
// links, and a close button. It decides nothing: it tells its owner that
// the user closed it and forwards every link the user follows.
class NotificationWidget : public QWidget {
    Q_OBJECT

public:
    NotificationWidget(const QString& title, const QString& message, QWidget* parent);
    ~NotificationWidget() override;

signals:
    void dismissed();
    void linkActivated(const QString& link);

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void onCloseClicked();
    void onLinkActivated(const QString& link);

private:
    std::unique_ptr<NotificationWidgetForm> ui;
};
