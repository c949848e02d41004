/*
 * Builds the banner as a two-column grid: the title and the close button share one row, the
 * message lies below the title, and stretching spacers fill the space above and below. Both labels
 * come from one helper and differ in name, colour and alignment.
 */
#include "gui/NotificationWidgetForm.h"

#include <QGridLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QToolButton>
#include <QWidget>

namespace {

// Only %1 is a place marker for arg(); the percent sign of the line height is followed by a
// semicolon and stays as it is.
const QString kBannerTextStyle = QStringLiteral("font-family: Inter;font-style: normal;font-weight: bold;font-size: 12px;line-height: 251.7%;color: %1;");

QLabel* bannerLabel(QWidget* banner, const char* name, const char* colour)
{
    auto* label = new QLabel(banner);
    label->setObjectName(name);
    label->setStyleSheet(kBannerTextStyle.arg(colour));
    label->setWordWrap(true);
    // These flags replace the label's default set, so link access has to be named again beside
    // text selection, or linkActivated() would no longer fire on a click.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    return label;
}

} // namespace

void NotificationWidgetForm::setupUi(QWidget* banner)
{
    if (banner->objectName().isEmpty())
        banner->setObjectName("NotificationWidget");
    banner->setFixedSize(636, 267);
    banner->setAutoFillBackground(false);
    banner->setStyleSheet("background: #263238;");
    gridLayout_2 = new QGridLayout(banner);
    gridLayout_2->setObjectName("gridLayout_2");
    gridLayout_2->setHorizontalSpacing(4);
    gridLayout_2->setContentsMargins(16, 0, 16, 0);
    // This spacer and its twin in row 3 take up the spare height, which holds title and message
    // together between them.
    gridLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 0, 0);
    titleLabel = bannerLabel(banner, "titleLabel", "#FEBA12");
    titleLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    gridLayout_2->addWidget(titleLabel, 1, 0);
    closeButton = new QToolButton(banner);
    closeButton->setObjectName("closeButton");
    closeButton->setCursor(Qt::PointingHandCursor);
    closeButton->setIconSize(QSize(20, 20));
    closeButton->setAutoRaise(true);
    gridLayout_2->addWidget(closeButton, 1, 1);
    contentLabel = bannerLabel(banner, "contentLabel", "white");
    contentLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    gridLayout_2->addWidget(contentLabel, 2, 0);
    gridLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 0);
    // Runs last because it writes to the labels and the button created above.
    retranslateUi(banner);
}

void NotificationWidgetForm::retranslateUi(QWidget* banner)
{
    banner->setWindowTitle(tr("Form"));
    titleLabel->setText(tr("Title"));
    closeButton->setText(QString());
    contentLabel->setText(tr("Message"));
}
