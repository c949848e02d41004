/*
 * Lays out a fixed-size panel with a stack of four pages: two that offer a list of pause lengths,
 * one that asks about exiting and one that refuses it. The first three share a ten-row grid, in
 * which expanding spacers at the top and bottom centre the content and fixed gaps separate its
 * parts. setupUi creates the widgets without texts, and retranslateUi, which it calls near the
 * end, fills them in. The lists get their number of entries in the first step and their wording in
 * the second, so the two must agree.
 */
#include "gui/ConfirmWidgetForm.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>

namespace {

// Wrapping is off unless asked for; the page titles turn it on so that a long translation can
// break instead of being cut off.
QLabel* label(QWidget* parent, const char* name, bool wrap = false)
{
    auto* made = new QLabel(parent);
    made->setObjectName(name);
    made->setAlignment(Qt::AlignCenter);
    made->setWordWrap(wrap);
    return made;
}

QPushButton* button(QWidget* parent, const char* name)
{
    auto* made = new QPushButton(parent);
    made->setObjectName(name);
    made->setCursor(Qt::PointingHandCursor);
    return made;
}

// Has no parent until the stack's addWidget adopts it.
QWidget* page(const char* name)
{
    auto* made = new QWidget;
    made->setObjectName(name);
    made->setFixedSize(576, 288);
    return made;
}

QGridLayout* pageGrid(QWidget* page, const char* name)
{
    auto* grid = new QGridLayout(page);
    grid->setObjectName(name);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(8);
    grid->setContentsMargins(4, 4, 4, 4);
    return grid;
}

// Used in pairs, in rows 0 and 9: equal policies share the spare height evenly and keep the
// content in the middle.
QSpacerItem* expanding()
{
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// The Fixed policy keeps this height whatever space is left, so the extra goes to the expanding
// rows.
QSpacerItem* gap(int height)
{
    return new QSpacerItem(20, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
}

// Equal expanding spacers on both sides keep the list centred at its own width. The row is
// returned without a parent; the caller must pass it to addLayout, which makes the page's grid its
// owner.
QHBoxLayout* centred(QComboBox* list, const char* name)
{
    auto* row = new QHBoxLayout;
    row->setObjectName(name);
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(list);
    row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    return row;
}

// Adds blank entries only to fix their number, since retranslateUi uses setItemText, which changes
// existing entries and adds none.
QComboBox* comboBox(QWidget* parent, const char* name, int items)
{
    auto* list = new QComboBox(parent);
    list->setObjectName(name);
    for (int i = 0; i < items; ++i)
        list->addItem(QString());
    return list;
}

} // namespace

// Call once per panel, as a widget can hold only one layout, and before any field is used.
void ConfirmWidgetForm::setupUi(QFrame* panel)
{
    // A name already given by the caller is kept.
    if (panel->objectName().isEmpty())
        panel->setObjectName("ConfirmWidget");
    panel->setFixedSize(636, 326);
    panel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    panel->setWindowIcon(QIcon(":/images/velto-t-gray.png"));
    panel->setStyleSheet("border: 0px;\nbackground: white;");

    gridLayout = new QGridLayout(panel);
    gridLayout->setObjectName("gridLayout");
    gridLayout->setSpacing(0);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    stackedWidget = new QStackedWidget(panel);
    stackedWidget->setObjectName("stackedWidget");
    // Smaller than the panel, so the grid centres it: (636 - 576) / 2 = 30 pixels free at each
    // side and (326 - 284) / 2 = 21 above and below.
    stackedWidget->setFixedSize(576, 284);
    stackedWidget->setLineWidth(0);
    gridLayout->addWidget(stackedWidget, 0, 0);

    // Page 0: pausing the tunnel.
    pauseVPNPage = page("pauseVPNPage");
    confirmSASELayout = pageGrid(pauseVPNPage, "confirmSASELayout");
    confirmSASELabel = label(pauseVPNPage, "confirmSASELabel", true);
    confirmSASESubLabel = label(pauseVPNPage, "confirmSASESubLabel");
    // Five entries, the prompt and four lengths, matching pauseItems below and kPauseChoices in
    // ConfirmWidget.cpp. An entry added in one place has to be added in all three at the same
    // index.
    disableSASEComboBox = comboBox(pauseVPNPage, "disableSASEComboBox", 5);
    QFont font = disableSASEComboBox->font();
    font.setStyleStrategy(QFont::PreferAntialias);
    disableSASEComboBox->setFont(font);
    horizontalLayout_2 = centred(disableSASEComboBox, "horizontalLayout_2");
    saseOrLabel = label(pauseVPNPage, "saseOrLabel");
    saseButton = button(pauseVPNPage, "saseButton");
    // Row numbers are explicit, so inserting an item means renumbering those below it, or two
    // would share a cell.
    confirmSASELayout->addItem(expanding(), 0, 0);
    confirmSASELayout->addWidget(confirmSASELabel, 1, 0);
    confirmSASELayout->addWidget(confirmSASESubLabel, 2, 0);
    confirmSASELayout->addItem(gap(24), 3, 0);
    confirmSASELayout->addLayout(horizontalLayout_2, 4, 0);
    confirmSASELayout->addItem(gap(8), 5, 0);
    confirmSASELayout->addWidget(saseOrLabel, 6, 0);
    confirmSASELayout->addItem(gap(8), 7, 0);
    confirmSASELayout->addWidget(saseButton, 8, 0);
    confirmSASELayout->addItem(expanding(), 9, 0);
    stackedWidget->addWidget(pauseVPNPage);

    // Page 1: disabling LAN ZeroTrust.
    pauseLZTPage = page("pauseLZTPage");
    lztGridLayout = pageGrid(pauseLZTPage, "lztGridLayout");
    lztLabel = label(pauseLZTPage, "lztLabel", true);
    lztSubLabel = label(pauseLZTPage, "lztSubLabel");
    // The prompt and three lengths, in step with lztItems and kLztChoices.
    disableLZTComboBox = comboBox(pauseLZTPage, "disableLZTComboBox", 4);
    horizontalLayout = centred(disableLZTComboBox, "horizontalLayout");
    lztOrLabel = label(pauseLZTPage, "lztOrLabel");
    lztButton = button(pauseLZTPage, "lztButton");
    lztGridLayout->addItem(expanding(), 0, 0);
    lztGridLayout->addWidget(lztLabel, 1, 0);
    lztGridLayout->addWidget(lztSubLabel, 2, 0);
    lztGridLayout->addItem(gap(24), 3, 0);
    lztGridLayout->addLayout(horizontalLayout, 4, 0);
    lztGridLayout->addItem(gap(8), 5, 0);
    lztGridLayout->addWidget(lztOrLabel, 6, 0);
    lztGridLayout->addItem(gap(8), 7, 0);
    lztGridLayout->addWidget(lztButton, 8, 0);
    lztGridLayout->addItem(expanding(), 9, 0);
    stackedWidget->addWidget(pauseLZTPage);

    // Page 2: exiting.
    confirmExitPage = page("confirmExitPage");
    confirmExitLayout = pageGrid(confirmExitPage, "confirmExitLayout");
    exitLabel = label(confirmExitPage, "exitLabel", true);
    exitSubLabel = label(confirmExitPage, "exitSubLabel");
    exitLinkLabel = label(confirmExitPage, "exitLinkLabel");
    exitOrLabel = label(confirmExitPage, "exitOrLabel");
    exitButton = button(confirmExitPage, "exitButton");
    exitButton->setFixedSize(149, 46);
    confirmExitLayout->addItem(expanding(), 0, 0);
    confirmExitLayout->addWidget(exitLabel, 1, 0);
    confirmExitLayout->addWidget(exitSubLabel, 2, 0);
    confirmExitLayout->addItem(gap(24), 3, 0);
    confirmExitLayout->addWidget(exitLinkLabel, 4, 0);
    confirmExitLayout->addItem(gap(8), 5, 0);
    confirmExitLayout->addWidget(exitOrLabel, 6, 0);
    confirmExitLayout->addItem(gap(8), 7, 0);
    confirmExitLayout->addWidget(exitButton, 8, 0);
    confirmExitLayout->addItem(expanding(), 9, 0);
    stackedWidget->addWidget(confirmExitPage);

    // Page 3: the notice that exiting is not allowed.
    cantExitPage = page("cantExitPage");
    gridLayout_2 = pageGrid(cantExitPage, "gridLayout_2");
    // The page's only item: there is no button or link here, so the user cannot answer, and
    // ConfirmWidget closes it by its timer.
    cantExitLabel = label(cantExitPage, "cantExitLabel");
    gridLayout_2->addWidget(cantExitLabel, 0, 0);
    stackedWidget->addWidget(cantExitPage);

    retranslateUi(panel);
    stackedWidget->setCurrentIndex(0);
}

// Safe to repeat for a language change only after setupUi. Changing an entry's text leaves the
// selected index alone, so no pause choice is triggered by it.
void ConfirmWidgetForm::retranslateUi(QFrame* panel)
{
    panel->setWindowTitle(QString());
    confirmSASELabel->setText(tr("Are you sure you want to pause your KYV Cloud Connection?"));
    confirmSASESubLabel->setText(tr("We suggest staying connected for the greatest level of security."));
    const char* pauseItems[] = {"Pause KYV Cloud (SASE) for...", "30 minutes", "1 hour", "4 hours", "Until Restart"};
    // The bound must equal both the array length and the number of entries made in setupUi.
    for (int i = 0; i < 5; ++i)
        disableSASEComboBox->setItemText(i, tr(pauseItems[i]));
    saseOrLabel->setText(tr("<p align=\"center\"><span style=\"font-family: 'Inter'; font-size: 15px; color: "
                            "'#404548'; line-height: 22px;\">or</span></p>"));
    saseButton->setText(tr("Stay Connected"));
    lztLabel->setText(tr("Are you sure you want to disable LAN ZeroTrust?"));
    lztSubLabel->setText(tr("This will allow unrestricted access to and from devices on the LAN."));
    const char* lztItems[] = {"Disable LAN ZeroTrust for...", "30 minutes", "1 hour", "4 hours"};
    for (int i = 0; i < 4; ++i)
        disableLZTComboBox->setItemText(i, tr(lztItems[i]));
    lztOrLabel->setText(tr("or"));
    lztButton->setText(tr("Leave Enabled"));
    exitLabel->setText(tr("Exiting your KYV Cloud connection will leave your device vulnerable."));
    exitSubLabel->setText(tr("We suggest staying connected for the greatest level of security."));
    // The link is part of the translated string, so a translation must keep the anchor: without it
    // QLabel never emits linkActivated and the page cannot confirm an exit. The handler ignores
    // the href value.
    exitLinkLabel->setText(tr("<a href=\"exit\" style=\"font-family: 'Inter'; font-size: 16px; color: #2B80BB; "
                              "text-decoration: none\">Exit Anyway</a>"));
    exitOrLabel->setText(tr("or"));
    exitButton->setText(tr("Stay Connected"));
    cantExitLabel->setText(tr("This action is prohibited by your IT administrator."));
}
