/*
 * Builds the widget tree of a fixed-width panel whose outer stack holds four pages: the tunnel,
 * the endpoint protections, LAN ZeroTrust and the utility agents. The tunnel page nests a second
 * stack that switches between a status table and a reconnecting notice. setupUi creates the
 * widgets through small helpers, stores the pointers in the form's public fields and then calls
 * retranslateUi for the fixed texts. It has to run first, and once per panel, because
 * retranslateUi dereferences the fields it fills.
 */
#include "gui/CardBackWidgetForm.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QSvgWidget>
#include <QVBoxLayout>

namespace {

QLabel* label(QWidget* parent, const char* name)
{
    auto* made = new QLabel(parent);
    made->setObjectName(name);
    return made;
}

// For a text that changes at run time: right-aligned, and selectable with the mouse so that the
// user can copy an address.
QLabel* valueLabel(QWidget* parent, const char* name)
{
    QLabel* made = label(parent, name);
    made->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    made->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return made;
}

// Only the height is fixed, so the line takes whatever width its layout gives it.
QWidget* separator(QWidget* parent, const char* name)
{
    auto* line = new QWidget(parent);
    line->setObjectName(name);
    line->setFixedHeight(1);
    return line;
}

QLabel* title(QWidget* parent, const char* name)
{
    QLabel* made = label(parent, name);
    made->setAlignment(Qt::AlignCenter);
    return made;
}

// Works on a copy, since a widget's font() is read-only; the result takes effect only once it is
// passed to setFont.
QFont antialiased(const QFont& font)
{
    QFont made = font;
    made.setStyleStrategy(QFont::PreferAntialias);
    return made;
}

// Pages: 154 pixels of margin on either side, 12 above and below.
QVBoxLayout* pageLayout(QWidget* page, const char* name, int spacing)
{
    // Passing the page to the constructor installs the layout on it. At the panel's width of 636
    // the side margins leave 636 - 2 * 154 = 328 pixels for the content.
    auto* layout = new QVBoxLayout(page);
    layout->setObjectName(name);
    layout->setSpacing(spacing);
    layout->setContentsMargins(154, 12, 154, 12);
    return layout;
}

// Made without a parent: QStackedWidget::addWidget takes the page over later, so a page that is
// never added would have no owner.
QWidget* page(const char* name)
{
    auto* made = new QWidget;
    made->setObjectName(name);
    return made;
}

} // namespace

void CardBackWidgetForm::setupUi(QFrame* panel)
{
    if (panel->objectName().isEmpty())
        panel->setObjectName("CardBackWidget");
    panel->resize(636, 326);
    // Minimum and maximum share the width 636, which pins it, while the height may vary from 258
    // to 326.
    panel->setMinimumSize(636, 258);
    panel->setMaximumSize(636, 326);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setVerticalStretch(1);
    panel->setSizePolicy(policy);
    panel->setAutoFillBackground(false);
    // The sheet has no selector, so it reaches the panel's descendants as well.
    panel->setStyleSheet("background: white");

    gridLayout = new QGridLayout(panel);
    gridLayout->setObjectName("gridLayout");
    gridLayout->setSpacing(0);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    stackedWidget = new QStackedWidget(panel);
    stackedWidget->setObjectName("stackedWidget");
    stackedWidget->setFrameShape(QFrame::NoFrame);
    stackedWidget->setFrameShadow(QFrame::Plain);
    stackedWidget->setLineWidth(0);
    gridLayout->addWidget(stackedWidget, 0, 0);

    // Page 0: the tunnel.
    saseBackPage = page("saseBackPage");
    verticalLayout_3 = pageLayout(saseBackPage, "verticalLayout_3", 4);
    saseLabel = title(saseBackPage, "saseLabel");
    verticalLayout_3->addWidget(saseLabel, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    saseStackedWidget = new QStackedWidget(saseBackPage);
    saseStackedWidget->setObjectName("saseStackedWidget");
    saseStackedWidget->setMinimumHeight(40);
    verticalLayout_3->addWidget(saseStackedWidget);

    saseStatusPage = page("saseStatusPage");
    gridLayout_7 = new QGridLayout(saseStatusPage);
    gridLayout_7->setObjectName("gridLayout_7");
    gridLayout_7->setHorizontalSpacing(4);
    gridLayout_7->setVerticalSpacing(8);
    gridLayout_7->setContentsMargins(0, 0, 0, 0);
    // The pointers come in by reference so that a call sets the form's own fields. saseStatusPage
    // and gridLayout_7 are read through this and must exist before the first call. The value spans
    // columns 1 and 2.
    const auto row = [this](int at, QLabel*& caption, const char* captionName, QLabel*& value, const char* valueName) {
        caption = label(saseStatusPage, captionName);
        value = valueLabel(saseStatusPage, valueName);
        gridLayout_7->addWidget(caption, at, 0);
        gridLayout_7->addWidget(value, at, 1, 1, 2);
    };
    const auto line = [this](int at, QWidget*& made, const char* name) {
        made = separator(saseStatusPage, name);
        gridLayout_7->addWidget(made, at, 0, 1, 3);
    };
    // The numbers are grid rows, not a running count: 5 and 10 stay unused, so the quality line
    // sits at 6 and the line after the privacy row at 11. A new entry needs a free row, or it
    // would share cells with another.
    row(0, saseLabel1, "saseLabel1", saseDurationLabel, "saseDurationLabel");
    line(1, line1, "line1");
    row(2, saseLabel2, "saseLabel2", saseLocationLabel, "saseLocationLabel");
    line(3, line2, "line2");
    row(4, saseQualityTitleLabel, "saseQualityTitleLabel", saseQualityLabel, "saseQualityLabel");
    line(6, qualityLine, "qualityLine");
    row(7, saseLabel4, "saseLabel4", sasePublicIPLabel, "sasePublicIPLabel");
    line(8, line4, "line4");
    sasePrivacyLayout = new QHBoxLayout;
    sasePrivacyLayout->setObjectName("sasePrivacyLayout");
    sasePrivacyLayout->setSpacing(2);
    saseLabel5 = label(saseStatusPage, "saseLabel5");
    saseLabel5->setMinimumHeight(15);
    sasePrivacyIPIcon = new QSvgWidget(":/images/info.svg", saseStatusPage);
    sasePrivacyIPIcon->setObjectName("sasePrivacyIPIcon");
    sasePrivacyIPIcon->setFixedSize(12, 12);
    sasePrivacyIPLabel = valueLabel(saseStatusPage, "sasePrivacyIPLabel");
    sasePrivacyIPLabel->setMinimumHeight(15);
    // A stretch of 1 against 0 for its neighbours gives the spare width to the value, which keeps
    // the icon next to the caption.
    QSizePolicy stretch(QSizePolicy::Preferred, QSizePolicy::Preferred);
    stretch.setHorizontalStretch(1);
    sasePrivacyIPLabel->setSizePolicy(stretch);
    sasePrivacyLayout->addWidget(saseLabel5);
    sasePrivacyLayout->addWidget(sasePrivacyIPIcon);
    sasePrivacyLayout->addWidget(sasePrivacyIPLabel);
    gridLayout_7->addLayout(sasePrivacyLayout, 9, 0, 1, 3);
    line(11, line5, "line5");
    row(12, saseLabel6, "saseLabel6", saseKYVIPLabel, "saseKYVIPLabel");
    // Takes up the height left over, so the rows stay packed at the top.
    gridLayout_7->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 13, 0);
    saseLabel1->setFont(antialiased(saseLabel1->font()));
    saseLabel2->setFont(antialiased(saseLabel2->font()));
    saseStackedWidget->addWidget(saseStatusPage);

    saseReconnectingPage = page("saseReconnectingPage");
    saseReconnectingLayout = new QVBoxLayout(saseReconnectingPage);
    saseReconnectingLayout->setObjectName("saseReconnectingLayout");
    // This spacer and its twin below the text share the spare height, which centres image and text
    // vertically.
    saseReconnectingLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    saseReconnectingGifLabel = label(saseReconnectingPage, "saseReconnectingGifLabel");
    saseReconnectingGifLabel->setFixedSize(64, 64);
    saseReconnectingLayout->addWidget(saseReconnectingGifLabel, 0, Qt::AlignHCenter);
    saseReconnectingLabel = title(saseReconnectingPage, "saseReconnectingLabel");
    saseReconnectingLayout->addWidget(saseReconnectingLabel, 0, Qt::AlignHCenter);
    saseReconnectingLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    saseStackedWidget->addWidget(saseReconnectingPage);
    // The order of the addWidget calls decides the page index, so moving a page would change what
    // a given setCurrentIndex shows.
    stackedWidget->addWidget(saseBackPage);

    // Page 1: the endpoint protections.
    endpointBackPage = page("endpointBackPage");
    verticalLayout = pageLayout(endpointBackPage, "verticalLayout", 8);
    endpointTitleLabel = title(endpointBackPage, "endpointTitleLabel");
    verticalLayout->addWidget(endpointTitleLabel, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    verticalLayout->addItem(new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed));
    // Each call appends its row to verticalLayout, so call order is screen order, and the calls
    // must stay between the fixed spacer above and the expanding one below.
    endpointMalwareWidget = endpointRow("endpointMalwareWidget", endpointMalwareLabel, "endpointMalwareLabel",
                                        endpointLabel1, "endpointLabel1", endpointLine1, "endpointLine1");
    endpointRansomwareWidget = endpointRow("endpointRansomwareWidget", endpointRansomwareLabel,
                                           "endpointRansomwareLabel", endpointLabel2, "endpointLabel2", endpointLine2,
                                           "endpointLine2");
    endpointBehavioralWidget = endpointRow("endpointBehavioralWidget", endpointMaliciousLabel, "endpointMaliciousLabel",
                                           endpointLabel3, "endpointLabel3", endpointLine3, "endpointLine3");
    endpointMemoryWidget = endpointRow("endpointMemoryWidget", endpointMemoryLabel, "endpointMemoryLabel",
                                       endpointLabel4, "endpointLabel4", endpointLine4, "endpointLine4");
    verticalLayout->addItem(new QSpacerItem(10, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
    stackedWidget->addWidget(endpointBackPage);

    // Page 2: LAN ZeroTrust.
    lztBackPage = page("lztBackPage");
    verticalLayout_2 = pageLayout(lztBackPage, "verticalLayout_2", 4);
    lztTitleLabel = title(lztBackPage, "lztTitleLabel");
    verticalLayout_2->addWidget(lztTitleLabel, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    verticalLayout_2->addItem(new QSpacerItem(20, 165, QSizePolicy::Minimum, QSizePolicy::Expanding));
    stackedWidget->addWidget(lztBackPage);

    // Page 3: the utility agents; the list is filled later.
    utilityAgentBackPage = page("utilityAgentBackPage");
    utilityAgentLayout = pageLayout(utilityAgentBackPage, "utilityAgentLayout", 8);
    utilityTitleLabel = title(utilityAgentBackPage, "utilityTitleLabel");
    utilityAgentLayout->addWidget(utilityTitleLabel, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    utilityAgentLayout->addItem(new QSpacerItem(20, 15, QSizePolicy::Minimum, QSizePolicy::Fixed));
    utilityWidget = new QWidget(utilityAgentBackPage);
    utilityWidget->setObjectName("utilityWidget");
    utilityAgentLayout->addWidget(utilityWidget);
    utilityAgentLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    stackedWidget->addWidget(utilityAgentBackPage);

    // Needs the labels of all four pages, so it comes after the last one is built.
    retranslateUi(panel);
    stackedWidget->setCurrentIndex(0);
    saseStackedWidget->setCurrentIndex(0);
}

// Writes three new pointers through the references and returns the row's widget, so one call
// supplies four fields. endpointBackPage and verticalLayout must already be set. Unlike the tunnel
// page's values, the value here is not made selectable.
QWidget* CardBackWidgetForm::endpointRow(const char* name, QLabel*& caption, const char* captionName, QLabel*& value,
                                         const char* valueName, QWidget*& line, const char* lineName)
{
    auto* row = new QWidget(endpointBackPage);
    row->setObjectName(name);
    auto* grid = new QGridLayout(row);
    grid->setSpacing(8);
    grid->setContentsMargins(0, 0, 0, 0);
    caption = label(row, captionName);
    value = label(row, valueName);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line = separator(row, lineName);
    grid->addWidget(caption, 0, 0);
    grid->addWidget(value, 0, 1);
    grid->addWidget(line, 1, 0, 1, 2);
    verticalLayout->addWidget(row);
    return row;
}

// Can be called again after a language change. The labels for duration, location, quality and the
// addresses are left alone, so their current texts survive. The panel argument is not used.
void CardBackWidgetForm::retranslateUi(QFrame*)
{
    saseLabel->setText(tr("KYV Cloud <span style=\"color: #A8ADAF\">SASE</span>"));
    saseLabel1->setText(tr("Duration"));
    saseLabel2->setText(tr("KYV Location"));
    saseQualityTitleLabel->setText(tr("Connection Quality"));
    saseLabel4->setText(tr("Public IP"));
    saseLabel5->setText(tr("Privacy IP"));
    sasePrivacyIPIcon->setToolTip(tr("The IP displayed to sites and services for your privacy"));
    saseLabel6->setText(tr("KYV IP"));
    saseReconnectingLabel->setText(tr("Reconnecting..."));
    endpointTitleLabel->setText(tr("Endpoint Security"));
    endpointMalwareLabel->setText(tr("Malware Protection"));
    endpointRansomwareLabel->setText(tr("Ransomware Protection"));
    endpointMaliciousLabel->setText(tr("Malicious Behavior Protection"));
    endpointMemoryLabel->setText(tr("Memory Threat Protection"));
    // These are values, yet they are set here too: a repeated call puts "Enabled" back over a text
    // set in between.
    for (QLabel* value : {endpointLabel1, endpointLabel2, endpointLabel3, endpointLabel4})
        value->setText(tr("Enabled"));
    lztTitleLabel->setText(tr("LAN ZeroTrust"));
    utilityTitleLabel->setText(tr("Utility Agent"));
}
