/*
 * Shows the back side of a feature card and keeps its tunnel details current. Signals of the
 * service client bring the connection time, quality and subscription data, while setters bring the
 * addresses, location and GUI state. Which tunnel rows are visible depends on three remembered
 * values, lastGuiState, showQuality and hasPrivacyIP, which hideShowSaseDetails turns into
 * visibility. A connection time starts a timer that redraws the duration; resetDetails stops it
 * and puts loading animations in place of the old values.
 */
#include "gui/CardBackWidget.h"

#include "common/KYVLogger.h"
#include "common/vpnservicemanager/VPNServiceManager.h"
#include "gui/CardBackWidgetForm.h"
#include "gui/GuiTexts.h"
#include "gui/StyleHelpers.h"

#include <QGridLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMovie>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QSvgWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

void log(LogLevel level, const QString& text)
{
    KYV_LOG(level, text.toStdString());
}

// The first two are indexes into saseStackedWidget, not the pages that showCardBack takes; the
// third is a GUI state.
constexpr int kStatusPage = 0;
constexpr int kReconnectingPage = 1;
constexpr int kConnectedState = 2;

} // namespace

CardBackWidget::CardBackWidget(QWidget* parent) : QFrame(parent), ui(std::make_unique<CardBackWidgetForm>())
{
    // Must come first: everything below uses the widgets it creates.
    ui->setupUi(this);
    // Both movies are children of this widget, so Qt frees them with it. The loading movie is
    // shared by every label passed to showLoading.
    loadingMovie = new QMovie(":/images/loading-dots.gif", QByteArray(), this);
    reconnectingMovie = new QMovie(":/images/blue-loader.gif", QByteArray(), this);
    ui->saseReconnectingGifLabel->setMovie(reconnectingMovie);

    applyCardStyle(this);
    for (QWidget* title : {ui->saseLabel, ui->endpointTitleLabel, ui->lztTitleLabel})
        applyBackTitleStyle(title);
    for (QWidget* caption : {ui->saseLabel1, ui->saseLabel2, ui->saseQualityTitleLabel, ui->saseLabel4, ui->saseLabel5,
                             ui->saseLabel6, ui->endpointMalwareLabel, ui->endpointRansomwareLabel,
                             ui->endpointMaliciousLabel, ui->endpointMemoryLabel})
        applyDetailCaptionStyle(caption);
    for (QWidget* value : {ui->saseDurationLabel, ui->saseKYVIPLabel, ui->sasePublicIPLabel, ui->sasePrivacyIPLabel,
                           ui->saseLocationLabel, ui->saseQualityLabel, ui->saseReconnectingLabel, ui->endpointLabel1,
                           ui->endpointLabel2, ui->endpointLabel3, ui->endpointLabel4})
        applyDetailValueStyle(value);
    for (QWidget* line : {ui->line1, ui->line2, ui->qualityLine, ui->line4, ui->line5, ui->endpointLine1,
                          ui->endpointLine2, ui->endpointLine3, ui->endpointLine4})
        applySeparatorStyle(line);

    // Outside every layout, over the pages' top right corner.
    closeButton = new QToolButton(this);
    closeButton->setObjectName("closeButton");
    closeButton->setGeometry(602, 7, 26, 26);
    closeButton->setCursor(Qt::PointingHandCursor);
    closeButton->setIcon(QIcon(":/images/overlay_close.svg"));
    closeButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    closeButton->setStyleSheet("QToolButton, QToolButton:pressed, QToolButton:flat, QToolButton:checked, "
                               "QToolButton:hover { background-color: white; border: none; }");
    // Keeps the button above the sibling widgets that setupUi created earlier; it stays hidden
    // until showCardBack opens a page.
    closeButton->raise();
    closeButton->hide();
    connect(closeButton, &QToolButton::clicked, this, &CardBackWidget::closeClicked);

    VPNServiceManager* client = VPNServiceManager::instance();
    connect(client, &VPNServiceManager::connectTime, this, &CardBackWidget::setConnectionTime);
    connect(client, &VPNServiceManager::updateQuality, this, &CardBackWidget::updateQuality);
    connect(client, &VPNServiceManager::subscriptionData, this, &CardBackWidget::subscriptionData);
}

// Defined here because the unique_ptr needs the complete CardBackWidgetForm to delete it, and the
// header only declares that class.
CardBackWidget::~CardBackWidget() = default;

// Accepts pages 0 to 3. Any other number is logged and leaves the current page and visibility as
// they were.
void CardBackWidget::showCardBack(int page)
{
    if (page < 0 || page > 3) {
        log(LOG_ERROR, QStringLiteral("Invalid card back requested %1").arg(page));
        return;
    }
    ui->stackedWidget->setCurrentIndex(page);
    show();
    closeButton->show();
}

void CardBackWidget::setConnectionTime(const QDateTime& time)
{
    connectedTime = time;
    const QString text = time.toString(Qt::TextDate);
    // The same time may be reported again; comparing the text keeps repeats out of the log.
    if (text != lastConnectedTimeText) {
        log(LOG_DEBUG, QStringLiteral("connected utc time is %1").arg(text));
        lastConnectedTimeText = text;
    }
    // Each call replaces the timer, so only one ever runs. The interval is read here, which means
    // setDurationRefreshMs takes effect with the next connection time.
    dropDurationTimer();
    durationTimer = new QTimer(this);
    durationTimer->setInterval(mDurationRefreshMs);
    connect(durationTimer, &QTimer::timeout, this, &CardBackWidget::updateConnectedTime);
    durationTimer->start();
    // Shows the duration at once instead of after the first interval; setting the text also
    // replaces a loading animation in that label.
    updateConnectedTime();
}

// Rounds down to whole units. Anything under two minutes, including a connection time ahead of
// now, gives "1m"; 59 minutes give "59m", 1439 give "23h", 1500 give 25 hours and so "1d 1h", and
// 2880 give "2d" without an hour part.
QString CardBackWidget::durationText(const QDateTime& connected, const QDateTime& now)
{
    const qint64 minutes = connected.msecsTo(now) / 60000;
    if (minutes < 2)
        return QStringLiteral("1m");
    if (minutes < 60)
        return QStringLiteral("%1m").arg(minutes);
    const qint64 hours = minutes / 60;
    if (minutes < 1440)
        return QStringLiteral("%1h").arg(hours);
    const qint64 days = hours / 24;
    const qint64 rest = hours - 24 * days;
    return rest == 0 ? QStringLiteral("%1d").arg(days) : QStringLiteral("%1d %2h").arg(days).arg(rest);
}

void CardBackWidget::updateConnectedTime()
{
    ui->saseDurationLabel->setText(durationText(connectedTime, mNowUtc()));
}

void CardBackWidget::closeClicked()
{
    // Directly connected slots run before the hide, so they still find the card visible.
    emit backClosed();
    hide();
}

void CardBackWidget::updateQuality(const QString& text, const QString& color)
{
    // The core's texts go into rich text: the quality is shown as text, and
    // a colour that is not a plain name or #-number is left out.
    static const QRegularExpression plainColour("^#?[0-9A-Za-z]{1,32}$");
    const QString escaped = text.toHtmlEscaped();
    // The two-argument arg() fills both places in one pass, so a "%2" inside the quality text is
    // not replaced by the colour. With a colour of "green" the text is coloured; one holding a
    // quote or a space fails the pattern and the text is shown plain.
    ui->saseQualityLabel->setText(plainColour.match(color).hasMatch()
                                      ? QStringLiteral("<font color='%2'>%1</font>").arg(escaped, color)
                                      : QStringLiteral("<font>%1</font>").arg(escaped));
}

// Invalid JSON or a missing endpointPolicies leaves the protection rows as they were. Once the key
// is present all four rows are set, and a flag that is absent or not a boolean hides its row.
void CardBackWidget::subscriptionData(const QString& jsonData)
{
    log(LOG_INFO, "Parsing subscription api endpoint response");
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(jsonData.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        log(LOG_ERROR, "subscription data is invalid json, ignoring");
        return;
    }
    // A top-level array gives an empty object here, so the key check below turns it away.
    const QJsonObject top = document.object();
    for (const QString& key : {QStringLiteral("endpointPolicies")})
        if (!top.contains(key)) {
            log(LOG_ERROR, QStringLiteral("Error from subscription end point, no %2 in response: %1").arg(jsonData, key));
            return;
        }
    const QJsonObject policies = top.value("endpointPolicies").toObject();
    const auto enabled = [&policies](const char* name) { return policies.value(name).toBool(false); };
    ui->endpointMalwareWidget->setVisible(enabled("malwareEnabled"));
    ui->endpointRansomwareWidget->setVisible(enabled("ransomwareEnabled"));
    ui->endpointBehavioralWidget->setVisible(enabled("behavioralEnabled"));
    ui->endpointMemoryWidget->setVisible(enabled("memoryEnabled"));
}

// Sets the visibility of the tunnel rows from the connection and the two remembered flags. The
// public address is shown in both cases; the quality and privacy rows need a connection and their
// own flag. Call it again after changing either flag, as the setters do.
void CardBackWidget::hideShowSaseDetails(bool connected)
{
    // The casts give the list a single element type, which the range loop needs to deduce it.
    for (QWidget* widget : {static_cast<QWidget*>(ui->line1), ui->line2, static_cast<QWidget*>(ui->saseLabel1),
                            static_cast<QWidget*>(ui->saseDurationLabel), static_cast<QWidget*>(ui->saseLabel2),
                            static_cast<QWidget*>(ui->saseLocationLabel), static_cast<QWidget*>(ui->saseLabel6),
                            static_cast<QWidget*>(ui->saseKYVIPLabel)})
        widget->setVisible(connected);
    ui->line4->show();
    ui->saseLabel4->show();
    ui->sasePublicIPLabel->show();
    const bool quality = connected && showQuality;
    for (QWidget* widget : {ui->qualityLine, static_cast<QWidget*>(ui->saseQualityTitleLabel),
                            static_cast<QWidget*>(ui->saseQualityLabel)})
        widget->setVisible(quality);
    const bool privacy = connected && hasPrivacyIP;
    for (QWidget* widget : {static_cast<QWidget*>(ui->saseLabel5), static_cast<QWidget*>(ui->sasePrivacyIPIcon),
                            static_cast<QWidget*>(ui->sasePrivacyIPLabel), ui->line5})
        widget->setVisible(privacy);
}

void CardBackWidget::applyGUIState(int guiState)
{
    hideShowSaseDetails(guiState == kConnectedState);
    // Kept for states without a case below too, because setPrivacyIP and setShowQuality later
    // decide from it whether the tunnel counts as connected.
    lastGuiState = guiState;
    switch (guiState) {
    // States 0, 1, 3 and 12 change only the label's text and leave the page alone;
    // showReconnecting is what turns to the animation page.
    case 0:
        ui->saseReconnectingLabel->setText("Paused");
        break;
    case 1:
        ui->saseReconnectingLabel->setText(kFindingFastestLocationText);
        break;
    case kConnectedState:
        ui->saseStackedWidget->setCurrentIndex(kStatusPage);
        reconnectingMovie->stop();
        break;
    case 3:
        ui->saseReconnectingLabel->setText(kDisconnectingText);
        break;
    case 7:
    case 10:
        ui->saseStackedWidget->setCurrentIndex(kStatusPage);
        break;
    case 12:
        ui->saseReconnectingLabel->setText(kApplyingRoutesText);
        break;
    default:
        break;
    }
}

void CardBackWidget::showLoading(QLabel* label)
{
    // A label holds either text or a movie, so the next setText on it ends the animation there
    // while other labels keep theirs.
    label->clear();
    label->setMovie(loadingMovie);
    if (loadingMovie->state() != QMovie::Running)
        loadingMovie->start();
}

void CardBackWidget::dropDurationTimer()
{
    if (!durationTimer)
        return;
    durationTimer->stop();
    // Deleted at once, not later, so this must not be called from the timer's own timeout slot.
    // The null pointer makes a second call harmless.
    delete durationTimer;
    durationTimer = nullptr;
}

// Replaces values of the old connection with loading animations. The public address is kept.
// Clearing hasPrivacyIP hides nothing by itself; the privacy rows follow at the next
// hideShowSaseDetails.
void CardBackWidget::resetDetails()
{
    showLoading(ui->saseLocationLabel);
    ui->sasePrivacyIPLabel->clear();
    hasPrivacyIP = false;
    showLoading(ui->saseKYVIPLabel);
    showLoading(ui->saseDurationLabel);
    if (showQuality)
        showLoading(ui->saseQualityLabel);
    // Without this the next tick would write the old connection's duration over the loading
    // animation.
    dropDurationTimer();
}

void CardBackWidget::showReconnecting()
{
    reconnectingMovie->start();
    ui->saseStackedWidget->setCurrentIndex(kReconnectingPage);
    resetDetails();
}

void CardBackWidget::setLocation(const QString& location)
{
    ui->saseLocationLabel->setText(location);
}

void CardBackWidget::setPublicIP(const QString& address)
{
    ui->sasePublicIPLabel->setText(address);
}

void CardBackWidget::setVpnIP(const QString& address)
{
    ui->saseKYVIPLabel->setText(address);
}

void CardBackWidget::setPrivacyIP(const QString& address)
{
    ui->sasePrivacyIPLabel->setText(address);
    // The flag must be set before the refresh, which reads it; an empty address hides the privacy
    // rows.
    hasPrivacyIP = !address.isEmpty();
    hideShowSaseDetails(lastGuiState == kConnectedState);
}

void CardBackWidget::setShowQuality(bool show)
{
    showQuality = show;
    hideShowSaseDetails(lastGuiState == kConnectedState);
}

// Rebuilds the whole list on each call, with one row per name in the given order. An empty list
// leaves an empty container.
void CardBackWidget::setUtilities(const QStringList& names)
{
    // Deleting the container also deletes its rows and takes it out of the layout, so the new one
    // can go back in at the same index 2.
    delete ui->utilityWidget;
    ui->utilityWidget = new QWidget(ui->utilityAgentBackPage);
    ui->utilityWidget->setObjectName("utilityWidget");
    auto* list = new QVBoxLayout(ui->utilityWidget);
    ui->utilityAgentLayout->insertWidget(2, ui->utilityWidget);
    for (const QString& name : names) {
        auto* row = new QWidget(ui->utilityWidget);
        row->setMinimumHeight(24);
        auto* grid = new QGridLayout(row);
        grid->setHorizontalSpacing(0);
        grid->setVerticalSpacing(0);
        grid->setContentsMargins(0, 0, 0, 0);
        auto* caption = new QLabel(name, row);
        caption->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
        applyDetailCaptionStyle(caption);
        auto* value = new QLabel(tr("Enabled"), row);
        value->setAlignment(Qt::AlignRight | Qt::AlignBottom);
        applyDetailValueStyle(value);
        auto* line = new QWidget(row);
        line->setFixedHeight(1);
        applySeparatorStyle(line);
        grid->addWidget(caption, 0, 0);
        grid->addWidget(value, 0, 1);
        // The separator lies in the second grid row and spans both columns, under caption and
        // value.
        grid->addWidget(line, 1, 0, 1, 2);
        list->addWidget(row);
        // The expanding spacers share out spare height, so the rows spread over the page.
        list->addItem(new QSpacerItem(2, 2, QSizePolicy::Minimum, QSizePolicy::Expanding));
    }
}
