/*
 * Builds the main window's whole widget tree in code and keeps pointers to its parts in members
 * for the window class to use. Small helpers create named widgets and layouts; setupUi() assembles
 * them from the outside in: a top bar, then a stack of five pages. The order in which pages join
 * the stack is their index, so inserting one shifts those after it. Texts come from
 * retranslateUi(), which needs every widget to exist, and slots are connected by object name at
 * the very end, when names and parents are settled.
 */
#include "gui/Ui_MainWindow.h"

#include "gui/FTUWidget.h"
#include "gui/GuiTexts.h"

#include <QAction>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QSvgWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Creates a child widget that its parent owns and deletes. The type needs a constructor that takes
// just a parent. The name matters beyond debugging: connectSlotsByName() at the end of setupUi()
// matches slots by it.
template <typename W>
W* named(QWidget* parent, const char* name)
{
    auto* made = new W(parent);
    made->setObjectName(name);
    return made;
}

// A frame with a raised panel border, used for surfaces that should stand out; plainFrame() is the
// borderless counterpart for mere grouping.
QFrame* card(QWidget* parent, const char* name)
{
    auto* frame = named<QFrame>(parent, name);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    return frame;
}

QFrame* plainFrame(QWidget* parent, const char* name)
{
    auto* frame = named<QFrame>(parent, name);
    frame->setFrameShape(QFrame::NoFrame);
    return frame;
}

// Passing the owner to the constructor installs the layout on that widget at once. A widget holds
// one layout, so call this once per widget and use innerLayout() for nested ones. For a grid, the
// spacing applies to rows and columns alike.
template <typename L>
L* layout(QWidget* owner, const char* name, int spacing, int left, int top, int right, int bottom)
{
    auto* made = new L(owner);
    made->setObjectName(name);
    made->setSpacing(spacing);
    made->setContentsMargins(left, top, right, bottom);
    return made;
}

// Makes a layout without an owner. It must be added to another layout, which then takes ownership
// and gives its widgets their parent. A margin of -1 leaves that side at its default.
template <typename L>
L* innerLayout(const char* name, int spacing, int left, int top, int right, int bottom)
{
    auto* made = new L;
    made->setObjectName(name);
    made->setSpacing(spacing);
    made->setContentsMargins(left, top, right, bottom);
    return made;
}

// A gap of the given height. With the default policy it is exact; with Expanding the height is
// only a hint and the spacer takes spare room. The layout it is added to owns it.
QSpacerItem* vertical(int height, QSizePolicy::Policy policy = QSizePolicy::Fixed)
{
    return new QSpacerItem(20, height, QSizePolicy::Minimum, policy);
}

QSvgWidget* svg(QWidget* parent, const char* name, int width, int height)
{
    auto* made = named<QSvgWidget>(parent, name);
    // The drawing is scaled to the widget, so a fixed size keeps the layout steady when another
    // image is loaded.
    made->setFixedSize(width, height);
    return made;
}

QLabel* cardLabel(QWidget* parent, const char* name)
{
    auto* made = named<QLabel>(parent, name);
    made->setAlignment(Qt::AlignCenter);
    made->setWordWrap(false);
    // Without text interaction the label ignores mouse presses, and they travel on to the frame
    // around it.
    made->setTextInteractionFlags(Qt::NoTextInteraction);
    return made;
}

QToolButton* toolButton(QWidget* parent, const char* name, int width, int height)
{
    auto* made = named<QToolButton>(parent, name);
    // Only the maximum is bound, with an icon area of the same size, so the icon can fill the
    // whole button.
    made->setMaximumSize(width, height);
    made->setIconSize(QSize(width, height));
    return made;
}

QToolButton* topButton(QWidget* parent, const char* name)
{
    auto* made = named<QToolButton>(parent, name);
    made->setFixedSize(52, 52);
    made->setCursor(Qt::PointingHandCursor);
    made->setIconSize(QSize(20, 20));
    // The checked state drives the look: the style sheet below turns the white background dark
    // while the button is checked.
    made->setCheckable(true);
    made->setChecked(false);
    made->setAutoRaise(true);
    made->setStyleSheet("QToolButton { background: white; border: none; } QToolButton:checked { background: #263238; }");
    return made;
}

QWidget* page(const char* name)
{
    // Pages start without a parent; the stacked widget adopts and owns them in addWidget(), so a
    // page that is never added would leak.
    auto* made = new QWidget;
    made->setObjectName(name);
    return made;
}

// Carries the parts of one card from featureCard() to setupUi(), which copies them to members. It
// owns nothing: the widgets belong to the card's frame, so the struct may go out of scope.
struct Card {
    QFrame* frame;
    QVBoxLayout* layout;
    QWidget* strip;
    QSvgWidget* icon;
    QLabel* title;
    QLabel* status;
    QSvgWidget* ellipsis;
};

// A feature card down to its status line; the caller adds the rest.
Card featureCard(QWidget* parent, const char* prefix, const char* layoutName)
{
    // Object names are built from the prefix: "sase" gives "saseFrame" and "saseLabel". Each
    // joined name is a temporary that lives until its call returns, long enough for
    // setObjectName() to copy it.
    const QByteArray p(prefix);
    Card c{};
    c.frame = card(parent, p + "Frame");
    // The height left for a card in the fixed window: 390 less 60 for the top bar, 68 for the
    // bottom row and 4 for the margin under the cards is 258.
    c.frame->setMinimumHeight(258);
    c.layout = layout<QVBoxLayout>(c.frame, layoutName, 0, 0, 0, 0, 0);
    c.strip = named<QWidget>(c.frame, p + "GradientWidget");
    c.strip->setFixedHeight(4);
    // The strip's colours are not set here; this function only reserves its 4 pixels at the top
    // edge.
    c.strip->setAutoFillBackground(false);
    c.layout->addWidget(c.strip);
    c.layout->addItem(vertical(40));
    c.icon = svg(c.frame, p + "StateIcon", 142, 100);
    c.layout->addWidget(c.icon, 0, Qt::AlignHCenter);
    c.layout->addItem(vertical(8));
    c.title = cardLabel(c.frame, p + "Label");
    c.layout->addWidget(c.title);
    c.layout->addItem(vertical(8));
    c.status = cardLabel(c.frame, p + "SubLabel");
    c.layout->addWidget(c.status);
    // Created here but not yet placed: the caller's own rows go in between, and finishCard() adds
    // the ellipsis below them.
    c.ellipsis = svg(c.frame, p + "Elipsis", 18, 5);
    return c;
}

// Closes a card and has to come after the caller's rows, because a vertical layout keeps the order
// of insertion. The 40 pixel gap at the bottom equals the one between the strip and the icon.
void finishCard(Card& c)
{
    c.layout->addWidget(c.ellipsis, 0, Qt::AlignHCenter);
    c.layout->addItem(vertical(40));
}

// A label with its own style sheet and alignment. An empty style sets nothing, so the label keeps
// the inherited look until someone styles it.
QLabel* typographic(QWidget* parent, const char* name, const QString& style, Qt::Alignment alignment)
{
    auto* made = named<QLabel>(parent, name);
    made->setStyleSheet(style);
    made->setAlignment(alignment);
    return made;
}

} // namespace

void Ui_MainWindow::setupUi(QMainWindow* window)
{
    // A name the caller gave the window beforehand is kept.
    if (window->objectName().isEmpty())
        window->setObjectName("MainWindow");
    window->setWindowModality(Qt::NonModal);
    window->resize(644, 390);
    // Equal limits fix the window at 644 by 390, and the heights of the rows below are worked out
    // for that size.
    window->setMinimumSize(644, 390);
    window->setMaximumSize(644, 390);
    window->setWindowIcon(QIcon(":/images/velto-t-gray.png"));
    // The action belongs to the window and is put in no menu here; its name lets a slot be matched
    // to it by connectSlotsByName().
    actionExit = new QAction(window);
    actionExit->setObjectName("actionExit");

    centralWidget = named<QWidget>(window, "centralWidget");
    centralWidget->setMaximumSize(644, 390);
    // The leading dot limits the rule to plain QWidget objects. Without it, each frame, label and
    // button inside would take the grey background too.
    centralWidget->setStyleSheet(".QWidget { background: #FAFAFA; }");
    gridLayout = layout<QGridLayout>(centralWidget, "gridLayout", 0, 0, 0, 0, 0);

    // The top bar: logo, utilities and menu buttons.
    topWidget = named<QWidget>(centralWidget, "topWidget");
    // 60 is the 52 of the square buttons plus the layout's margins of 4 above and below.
    topWidget->setFixedHeight(60);
    gridLayout_2 = layout<QGridLayout>(topWidget, "gridLayout_2", 4, 4, 4, 4, 4);
    logoFrame = plainFrame(topWidget, "logoFrame");
    logoLayout = layout<QHBoxLayout>(logoFrame, "logoLayout", 0, 8, 8, 0, 8);
    logoLabel = named<QLabel>(logoFrame, "logoLabel");
    // 36 is what remains of the bar's inner 52 after the logo layout's margins of 8 above and
    // below.
    logoLabel->setFixedHeight(36);
    logoLabel->setLineWidth(0);
    // A placeholder until a real logo is set. With scaled contents on, any later pixmap is
    // stretched to the label's size.
    logoLabel->setPixmap(QPixmap(":/images/blank.png"));
    logoLabel->setScaledContents(true);
    logoLabel->setMargin(0);
    logoLayout->addWidget(logoLabel);
    // The spacer grows with the free width and so pushes the logo to the left edge.
    logoSpacer = new QSpacerItem(325, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    logoLayout->addItem(logoSpacer);
    gridLayout_2->addWidget(logoFrame, 0, 0);
    utilityFrame = plainFrame(topWidget, "utilityFrame");
    gridLayout_3 = layout<QGridLayout>(utilityFrame, "gridLayout_3", 0, 0, 0, 0, 0);
    // Each button sits in a frame of its own, so hiding a frame removes the button together with
    // its column's content.
    utilityToolButton = topButton(utilityFrame, "utilityToolButton");
    gridLayout_3->addWidget(utilityToolButton, 0, 0);
    gridLayout_2->addWidget(utilityFrame, 0, 1);
    menuButtonFrame = plainFrame(topWidget, "menuButtonFrame");
    gridLayout_11 = layout<QGridLayout>(menuButtonFrame, "gridLayout_11", 0, 0, 0, 0, 0);
    menuToolButton = topButton(menuButtonFrame, "menuToolButton");
    gridLayout_11->addWidget(menuToolButton, 0, 0);
    gridLayout_2->addWidget(menuButtonFrame, 0, 2);
    gridLayout->addWidget(topWidget, 0, 0);

    stackedWidget = named<QStackedWidget>(centralWidget, "stackedWidget");
    stackedWidget->setLineWidth(0);

    // Page 0: the cards and, below them, identity and shortcuts.
    statusPage = page("statusPage");
    gridLayout_4 = layout<QGridLayout>(statusPage, "gridLayout_4", 0, 0, 0, 0, 0);
    // Built without an owner and filled first; it joins the page's grid once both of its rows are
    // complete.
    statusPageGridLayout = innerLayout<QGridLayout>("statusPageGridLayout", 0, 4, 0, 4, 0);
    centerWidget = named<QWidget>(statusPage, "centerWidget");
    // 262 is a card's minimum of 258 plus the bottom margin of 4 on the layout below. Together
    // with the 68 of the bottom row it fills the 330 pixels under the top bar.
    centerWidget->setMinimumHeight(262);
    horizontalLayout_3 = layout<QHBoxLayout>(centerWidget, "horizontalLayout_3", 4, 0, 0, 0, 4);

    Card sase = featureCard(centerWidget, "sase", "vpnLayout");
    // The first card has a row with a refresh button and a switch between its status line and its
    // ellipsis.
    sase.layout->addItem(vertical(16));
    horizontalLayout_2 = innerLayout<QHBoxLayout>("horizontalLayout_2", 0, -1, 0, -1, -1);
    // A growing spacer at each end of the row keeps the buttons in the middle, even if one of them
    // is hidden.
    horizontalLayout_2->addItem(new QSpacerItem(40, 12, QSizePolicy::Expanding, QSizePolicy::Minimum));
    saseRefreshToolButton = toolButton(sase.frame, "saseRefreshToolButton", 12, 12);
    horizontalLayout_2->addWidget(saseRefreshToolButton);
    // As wide as the refresh button and, unlike the outer spacers, kept in a member so that it can
    // be adjusted later.
    refreshSpacer = new QSpacerItem(12, 12, QSizePolicy::Fixed, QSizePolicy::Fixed);
    horizontalLayout_2->addItem(refreshSpacer);
    saseEnableToolButton = toolButton(sase.frame, "saseEnableToolButton", 22, 12);
    // The button must be checkable before it is checked, since setChecked() does nothing on one
    // that is not.
    saseEnableToolButton->setCheckable(true);
    saseEnableToolButton->setChecked(true);
    horizontalLayout_2->addWidget(saseEnableToolButton);
    horizontalLayout_2->addItem(new QSpacerItem(40, 12, QSizePolicy::Expanding, QSizePolicy::Minimum));
    sase.layout->addLayout(horizontalLayout_2);
    sase.layout->addItem(vertical(16));
    finishCard(sase);
    // The struct ends with this function, so its pointers move to members, which the window code
    // and retranslateUi() use.
    saseFrame = sase.frame;
    vpnLayout = sase.layout;
    saseGradientWidget = sase.strip;
    saseStateIcon = sase.icon;
    saseLabel = sase.title;
    saseSubLabel = sase.status;
    saseElipsis = sase.ellipsis;

    Card endpoint = featureCard(centerWidget, "endpoint", "endpointLayout");
    // One gap takes about the room of the button row and the two 16 pixel gaps in the first card,
    // so the ellipses of neighbouring cards stay nearly level.
    endpoint.layout->addItem(vertical(46));
    finishCard(endpoint);
    endpointFrame = endpoint.frame;
    endpointLayout = endpoint.layout;
    endpointGradientWidget = endpoint.strip;
    endpointStateIcon = endpoint.icon;
    endpointLabel = endpoint.title;
    endpointSubLabel = endpoint.status;
    endpointElipsis = endpoint.ellipsis;

    Card lzt = featureCard(centerWidget, "lzt", "lztLayout");
    lzt.layout->addItem(vertical(16));
    horizontalLayout_4 = innerLayout<QHBoxLayout>("horizontalLayout_4", 0, -1, 0, -1, -1);
    lztToolButton = toolButton(lzt.frame, "lztToolButton", 22, 12);
    // Unlike the first card's switch, this button holds no checked state of its own; a click only
    // reports itself.
    lztToolButton->setCheckable(false);
    horizontalLayout_4->addWidget(lztToolButton);
    lzt.layout->addLayout(horizontalLayout_4);
    lzt.layout->addItem(vertical(16));
    finishCard(lzt);
    lztFrame = lzt.frame;
    lztLayout = lzt.layout;
    lztGradientWidget = lzt.strip;
    lztStateIcon = lzt.icon;
    lztLabel = lzt.title;
    lztSubLabel = lzt.status;
    lztElipsis = lzt.ellipsis;

    Card siem = featureCard(centerWidget, "siem", "siemLayout");
    siem.layout->addItem(vertical(46));
    finishCard(siem);
    siemFrame = siem.frame;
    siemLayout = siem.layout;
    siemGradientWidget = siem.strip;
    siemStateIcon = siem.icon;
    siemLabel = siem.title;
    siemSubLabel = siem.status;
    siemElipsis = siem.ellipsis;

    // An equal stretch shares the width evenly. With all four shown, 644 less the side margins of
    // 8 and three gaps of 4 leaves 624, or 156 each; hiding a card widens the others.
    for (QFrame* frame : {saseFrame, endpointFrame, lztFrame, siemFrame})
        horizontalLayout_3->addWidget(frame, 1);
    statusPageGridLayout->addWidget(centerWidget, 0, 0);

    bottomWidget = named<QWidget>(statusPage, "bottomWidget");
    // 68 is the 64 minimum height of the two frames plus the bottom margin of 4 that each inner
    // page's layout keeps.
    bottomWidget->setFixedHeight(68);
    horizontalLayout = layout<QHBoxLayout>(bottomWidget, "horizontalLayout", 0, 0, 0, 0, 0);
    bottomStackedWidget = named<QStackedWidget>(bottomWidget, "bottomStackedWidget");
    bottomStackedWidget->setLineWidth(0);
    normalPage = page("normalPage");
    gridLayout_7 = layout<QGridLayout>(normalPage, "gridLayout_7", 0, 0, 0, 0, 4);
    // Has to follow layout(), whose single spacing value set both directions to 0.
    gridLayout_7->setHorizontalSpacing(4);
    gridLayout_7->setVerticalSpacing(0);
    mfaFrame = card(normalPage, "mfaFrame");
    mfaFrame->setMinimumSize(246, 64);
    mfaGridLayout = layout<QGridLayout>(mfaFrame, "mfaGridLayout", 8, 4, 4, 4, 4);
    mfaStateWidget = svg(mfaFrame, "mfaStateWidget", 4, 56);
    mfaGridLayout->addWidget(mfaStateWidget, 0, 0);
    // Bottom alignment here and top alignment in the row below bring the two lines of text close
    // together.
    mfaStateLabel = typographic(mfaFrame, "mfaStateLabel", "font-family: Inter; font-weight: bold; font-size: 12px; color: #515B60;",
                                Qt::AlignLeft | Qt::AlignBottom);
    mfaStateLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    mfaGridLayout->addWidget(mfaStateLabel, 0, 1);
    mfaStateSubLabel = typographic(mfaFrame, "mfaStateSubLabel", "font-family: Khula; font-size: 11px; color: #515B60;",
                                   Qt::AlignLeft | Qt::AlignTop);
    mfaStateSubLabel->setWordWrap(true);
    mfaGridLayout->addWidget(mfaStateSubLabel, 1, 1);
    mfaArrowWidget = svg(mfaFrame, "mfaArrowWidget", 14, 58);
    mfaGridLayout->addWidget(mfaArrowWidget, 0, 2);
    gridLayout_7->addWidget(mfaFrame, 0, 0);
    shortcutsFrame = plainFrame(normalPage, "shortcutsFrame");
    shortcutsFrame->setMinimumSize(387, 64);
    shortcutsLayout = layout<QGridLayout>(shortcutsFrame, "shortcutsLayout", 0, 4, 4, 4, 4);
    // An empty container; its content is supplied from outside this class.
    shortcutsWidget = named<QWidget>(shortcutsFrame, "shortcutsWidget");
    shortcutsLayout->addWidget(shortcutsWidget, 0, 0);
    gridLayout_7->addWidget(shortcutsFrame, 0, 1);
    // Index 0 of the inner stack, and so the page shown at first; the page with the FTUWidget
    // becomes index 1.
    bottomStackedWidget->addWidget(normalPage);
    ftuPage = page("ftuPage");
    ftuLayout = layout<QGridLayout>(ftuPage, "ftuLayout", 0, 0, 0, 0, 4);
    ftuWidget = named<FTUWidget>(ftuPage, "ftuWidget");
    ftuLayout->addWidget(ftuWidget, 0, 0);
    bottomStackedWidget->addWidget(ftuPage);
    horizontalLayout->addWidget(bottomStackedWidget);
    statusPageGridLayout->addWidget(bottomWidget, 1, 0);
    // Joining the page's grid gives the nested layout its owner.
    gridLayout_4->addLayout(statusPageGridLayout, 0, 0);
    stackedWidget->addWidget(statusPage);

    // Page 1: registration with the installation key.
    registrationPage = page("registrationPage");
    verticalLayout_2 = layout<QVBoxLayout>(registrationPage, "verticalLayout_2", 0, 4, 0, 4, 4);
    registrationFrame = card(registrationPage, "registrationFrame");
    registrationLayout = layout<QVBoxLayout>(registrationFrame, "registrationLayout", 4, 4, 4, 4, 4);
    registrationLayout->addItem(vertical(24));
    registrationLabel = typographic(registrationFrame, "registrationLabel", "font-family: Inter; font-size: 17px; color: #2B80BB;",
                                    Qt::AlignHCenter | Qt::AlignBottom);
    registrationLayout->addWidget(registrationLabel);
    registrationLayout->addItem(vertical(32));
    pinLineEdit = named<QLineEdit>(registrationFrame, "pinLineEdit");
    // A layout centres a widget that is narrower than its cell, so this field and the fixed-size
    // button below need no alignment flag.
    pinLineEdit->setMaximumWidth(140);
    // Longer input, pasted text included, is cut at six characters.
    pinLineEdit->setMaxLength(6);
    pinLineEdit->setAlignment(Qt::AlignCenter);
    registrationLayout->addWidget(pinLineEdit);
    resultsLabel = typographic(registrationFrame, "resultsLabel", "font-family: Inter; font-size: 15px; color: #C75146;", Qt::AlignCenter);
    // The fixed height reserves the line while it is empty, so the button does not jump when a
    // result appears.
    resultsLabel->setFixedHeight(32);
    registrationLayout->addWidget(resultsLabel);
    saveButton = named<QPushButton>(registrationFrame, "saveButton");
    saveButton->setFixedSize(103, 46);
    // Starts disabled, and nothing here enables it: the window code has to do so when the key may
    // be sent.
    saveButton->setEnabled(false);
    saveButton->setCursor(Qt::PointingHandCursor);
    saveButton->setStyleSheet("color: white; background: #2B80BB; border-radius: 4px; font-family: Inter; font-size: 15px;");
    registrationLayout->addWidget(saveButton);
    // Takes the remaining height, which keeps the form in the upper part of the frame.
    registrationLayout->addItem(vertical(40, QSizePolicy::Expanding));
    verticalLayout_2->addWidget(registrationFrame);
    stackedWidget->addWidget(registrationPage);

    // Page 2: the device is no longer active.
    verifyFailedPage = page("verifyFailedPage");
    gridLayout_8 = layout<QGridLayout>(verifyFailedPage, "gridLayout_8", 4, 4, 0, 4, 4);
    verifyFailedFrame = card(verifyFailedPage, "verifyFailedFrame");
    gridLayout_6 = layout<QGridLayout>(verifyFailedFrame, "gridLayout_6", 6, 11, 11, 11, 11);
    gridLayout_6->addItem(new QSpacerItem(555, 28, QSizePolicy::Minimum, QSizePolicy::Fixed), 0, 0);
    verifyFailedTitle = typographic(verifyFailedFrame, "verifyFailedTitle", "font-family: Inter; font-size: 25px; font-weight: 300; color: #404548;",
                                    Qt::AlignLeft | Qt::AlignBottom);
    gridLayout_6->addWidget(verifyFailedTitle, 1, 0);
    verifyFailedContent = typographic(verifyFailedFrame, "verifyFailedContent", "font-family: Inter; font-size: 17px; color: #404548;",
                                      Qt::AlignLeft | Qt::AlignTop);
    verifyFailedContent->setWordWrap(true);
    // The label opens links itself in the default handler and then does not emit linkActivated(),
    // so a slot on that signal would stay silent.
    verifyFailedContent->setOpenExternalLinks(true);
    gridLayout_6->addWidget(verifyFailedContent, 2, 0);
    gridLayout_6->addItem(vertical(10), 3, 0);
    pinButton = named<QPushButton>(verifyFailedFrame, "pinButton");
    pinButton->setCursor(Qt::PointingHandCursor);
    pinButton->setStyleSheet("color: white; font-weight: bold; font-family: Inter; font-size: 14px; background: #2B80BB; "
                             "border: 1px solid #2B80BB; padding: 10px; padding-left: 32px; padding-right: 32px;");
    // Left alignment keeps the button at its natural width; without it the button would stretch
    // with the column.
    gridLayout_6->addWidget(pinButton, 4, 0, Qt::AlignLeft);
    gridLayout_6->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 4, 1);
    gridLayout_6->addItem(vertical(40, QSizePolicy::Expanding), 5, 0);
    gridLayout_8->addWidget(verifyFailedFrame, 0, 0);
    stackedWidget->addWidget(verifyFailedPage);

    // Page 3: the start-up animation.
    centeredGifPage = page("centeredGifPage");
    gridLayout_5 = layout<QGridLayout>(centeredGifPage, "gridLayout_5", 0, 4, 0, 4, 4);
    centeredGifFrame = card(centeredGifPage, "centeredGifFrame");
    centeredGifLayout = layout<QVBoxLayout>(centeredGifFrame, "centeredGifLayout", 8, 0, 81, 0, 81);
    centeredGifLabel = named<QLabel>(centeredGifFrame, "centeredGifLabel");
    // A fixed square keeps the captions below in place while the animation's frames change or
    // before one is loaded.
    centeredGifLabel->setFixedSize(92, 92);
    centeredGifLabel->setAlignment(Qt::AlignCenter);
    centeredGifLayout->addWidget(centeredGifLabel, 0, Qt::AlignHCenter);
    centeredGifLayout->addItem(vertical(1));
    // Both captions start without style or text, and retranslateUi() leaves them alone too;
    // whoever shows this page fills them in.
    gifCopyLabel = typographic(centeredGifFrame, "gifCopyLabel", QString(), Qt::AlignCenter);
    centeredGifLayout->addWidget(gifCopyLabel, 0, Qt::AlignHCenter);
    gifCopySubLabel = typographic(centeredGifFrame, "gifCopySubLabel", QString(), Qt::AlignCenter);
    centeredGifLayout->addWidget(gifCopySubLabel, 0, Qt::AlignHCenter);
    gridLayout_5->addWidget(centeredGifFrame, 0, 0);
    stackedWidget->addWidget(centeredGifPage);

    // Page 4: the tunnel address could not be set.
    setIPFailurePage = page("setIPFailurePage");
    gridLayout_15 = layout<QGridLayout>(setIPFailurePage, "gridLayout_15", 4, 4, 0, 4, 4);
    setIPFailureFrame = card(setIPFailurePage, "setIPFailureFrame");
    setIPFailureFrame->setMinimumHeight(40);
    verticalLayout_4 = layout<QVBoxLayout>(setIPFailureFrame, "verticalLayout_4", 16, 32, 32, 32, 32);
    verticalLayout_4->addItem(vertical(40));
    label_16 = typographic(setIPFailureFrame, "label_16", "font-family: Inter; font-size: 25px; font-weight: 300; color: #404548;",
                           Qt::AlignLeft | Qt::AlignVCenter);
    verticalLayout_4->addWidget(label_16);
    ipFailureLabel = typographic(setIPFailureFrame, "ipFailureLabel", "font-family: Inter; font-size: 17px; color: #404548;",
                                 Qt::AlignLeft | Qt::AlignTop);
    // Naming the format makes the label treat its text as HTML without first guessing from the
    // content.
    ipFailureLabel->setTextFormat(Qt::RichText);
    ipFailureLabel->setWordWrap(true);
    ipFailureLabel->setOpenExternalLinks(true);
    verticalLayout_4->addWidget(ipFailureLabel);
    verticalLayout_4->addItem(vertical(89));
    gridLayout_15->addWidget(setIPFailureFrame, 0, 0);
    stackedWidget->addWidget(setIPFailurePage);

    gridLayout->addWidget(stackedWidget, 1, 0);
    window->setCentralWidget(centralWidget);
    // Needs the complete tree, since it writes through the member pointers without checking them.
    retranslateUi(window);
    stackedWidget->setCurrentIndex(0);
    // Connects slots named on_<object>_<signal> to the children found under the window. By now the
    // pages hang below it through the stack and the central widget. Renaming an object quietly
    // cuts off such a slot, because the match happens at run time.
    QMetaObject::connectSlotsByName(window);
}

// Can run again after a language change. It then also puts the starting texts back, such as
// "Unverified", so the current state has to be shown anew afterwards.
void Ui_MainWindow::retranslateUi(QMainWindow* window)
{
    window->setWindowTitle(QString());
    actionExit->setText(tr("exit"));
    // The markup makes the label switch to rich text by itself and greys the last word.
    saseLabel->setText(tr("KYV Cloud <span style=\"color: #A8ADAF\">SASE</span>"));
    endpointLabel->setText(tr("Endpoint Security"));
    endpointSubLabel->setText(tr("Prevent & Detect"));
    lztLabel->setText(tr("LAN ZeroTrust"));
    lztSubLabel->setText(tr("Ready"));
    siemLabel->setText(tr("SIEM & Threat Detection"));
    siemSubLabel->setText(tr("Collection Active"));
    mfaStateSubLabel->setText(tr("Click to verify your identity"));
    mfaStateLabel->setText(tr("Unverified"));
    registrationLabel->setText(tr("Please enter your KYV Connect Installation Key"));
    // Also clears whatever the user has typed so far when this runs a second time.
    pinLineEdit->setText(QString());
    pinLineEdit->setPlaceholderText(QString());
    saveButton->setText(tr("Register"));
    pinButton->setText(tr("Enter Your Pin"));
    verifyFailedContent->setText(tr("<p style='line-height: 24px;'>We're sorry, your connection to the Orvalis is no longer available "
                                    "for this device. If you have received a PIN number from your IT administrator, please enter "
                                    "it below.<br />If not, please contact them for more information.</p>"));
    verifyFailedTitle->setText(tr("<html><head/><body><p><span style=\" font-size:25pt;\">KYV Connect</span></p></body></html>"));
    label_16->setText(tr("<html><head/><body><p><span style=\" font-size:19pt;\">We’re unable to connect to the "
                         "KYV</span></p></body></html>"));
    // The display name goes in when the state is shown.
    ipFailureLabel->setText(kConnectionBlockedHtml);
}
