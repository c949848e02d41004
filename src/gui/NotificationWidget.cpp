/*
 * Shows a title and a message and turns clicks into signals. The form builds the labels with
 * placeholder texts first and the constructor then overwrites them, so setupUi() has to run before
 * the texts are set. Closing ends the widget's life, while following a link leaves it on screen.
 */
#include "gui/NotificationWidget.h"

#include "gui/GuiTexts.h"
#include "gui/NotificationWidgetForm.h"

#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QStyleOption>
#include <QToolButton>

NotificationWidget::NotificationWidget(const QString& title, const QString& message, QWidget* parent) : QWidget(parent), ui(std::make_unique<NotificationWidgetForm>())
{
    ui->setupUi(this);
    ui->titleLabel->setText(title);
    // With a field width of 0 the fill character pads nothing; the message goes in at its own
    // length.
    ui->contentLabel->setText(kNotificationTextFormat.arg(message, 0, QLatin1Char(' ')));
    ui->closeButton->setIcon(QIcon(":/images/alert_close.svg"));
    connect(ui->closeButton, &QToolButton::clicked, this, &NotificationWidget::onCloseClicked);
    connect(ui->contentLabel, &QLabel::linkActivated, this, &NotificationWidget::onLinkActivated);
}

NotificationWidget::~NotificationWidget() = default;

void NotificationWidget::onCloseClicked()
{
    emit dismissed();
    hide();
    // Deletion waits for the event loop because this slot runs inside a signal of the close
    // button, which is a child of this widget.
    deleteLater();
}

void NotificationWidget::onLinkActivated(const QString& link)
{
    if (link == "retrynow")
        ui->contentLabel->setText(kNoConnectionTryingText);
    emit linkActivated(link);
}

// A plain QWidget subclass draws no style-sheet background by itself.
void NotificationWidget::paintEvent(QPaintEvent* event)
{
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    painter.setBrush(QColor(0x26, 0x32, 0x38));
    painter.drawRect(rect());
    QWidget::paintEvent(event);
}
