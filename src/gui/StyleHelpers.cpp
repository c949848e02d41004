/*
 * Maps each named look to a style sheet, a drop shadow or both. Looks with a shadow go through one
 * helper, which takes the sheet, colour, offset and blur; flat looks set only the sheet and leave
 * an effect already on the widget in place.
 */
#include "gui/StyleHelpers.h"

#include "gui/GuiTexts.h"

#include <QColor>
#include <QGraphicsDropShadowEffect>
#include <QSizePolicy>
#include <QWidget>

#include <optional>

namespace {

// A null sheet keeps the widget's present sheet, and an absent colour keeps the effect's default
// colour.
void shadow(QWidget* widget, const QString* sheet, std::optional<QColor> colour, qreal yOffset, qreal blur)
{
    if (sheet)
        widget->setStyleSheet(*sheet);
    auto* effect = new QGraphicsDropShadowEffect(widget);
    if (colour)
        effect->setColor(*colour);
    effect->setXOffset(0);
    effect->setYOffset(yOffset);
    effect->setBlurRadius(blur);
    // The widget takes ownership and deletes its former effect, so a look can be applied again and
    // again without effects piling up.
    widget->setGraphicsEffect(effect);
}

} // namespace

void applyCardStyle(QWidget* widget)
{
    shadow(widget, &kCardStyle, QColor(115, 115, 115, 63), 1, 2);
}

void applyCardHoverStyle(QWidget* widget)
{
    // Differs from the resting card in blur (10 against 2) and opacity (102 against 63);
    // applyCardStyle() brings the resting look back.
    shadow(widget, &kCardStyle, QColor(115, 115, 115, 102), 1, 10);
}

void removeCardShadow(QWidget* widget)
{
    // Puts in an effect without offset or blur, which leaves no shadow visible around the widget,
    // and keeps the card's sheet.
    shadow(widget, nullptr, std::nullopt, 0, 0);
}

void applyMenuPanelStyle(QWidget* widget)
{
    shadow(widget, &kDarkPanelStyle, QColor(0, 0, 0, 63), 1, 2);
}

void applyPrimaryButtonStyle(QWidget* widget)
{
    shadow(widget, &kPrimaryButtonStyle, QColor(0, 0, 0, 63), 1, 2);
}

void applyComboBoxStyle(QWidget* widget)
{
    shadow(widget, &kComboBoxStyle, QColor(0, 0, 0, 63), 1, 2);
}

void applyDarkCardStyle(QWidget* widget)
{
    shadow(widget, &kDarkCardStyle, QColor(115, 115, 115, 89), 1, 2);
}

void applyInputShadow(QWidget* widget)
{
    // Adds the shadow alone, so a sheet set earlier survives.
    shadow(widget, nullptr, QColor(0, 0, 0, 25), 2, 2);
}

void applyCardTitleStyle(QWidget* widget)
{
    widget->setStyleSheet(kCardTitleStyle);
}

void applyCardSubtitleStyle(QWidget* widget)
{
    widget->setStyleSheet(kCardSubtitleStyle);
}

void applyActiveHeaderStyle(QWidget* widget)
{
    widget->setStyleSheet(kCardHeaderGradientStyle);
}

void applyInactiveHeaderStyle(QWidget* widget)
{
    widget->setStyleSheet(kCardHeaderGreyStyle);
}

void applyBackTitleStyle(QWidget* widget)
{
    widget->setStyleSheet(kCardTitleLineStyle);
}

void applyDetailCaptionStyle(QWidget* widget)
{
    widget->setStyleSheet(kSmallBoldTextStyle);
}

void applyDetailValueStyle(QWidget* widget)
{
    widget->setStyleSheet(kSmallRightTextStyle);
}

void applySeparatorStyle(QWidget* widget)
{
    widget->setStyleSheet(kSeparatorStyle);
}

void applyFlatToolButtonStyle(QWidget* widget)
{
    widget->setStyleSheet(kPlainToolButtonStyle);
}

void retainSizeWhenHidden(QWidget* widget)
{
    // sizePolicy() returns a copy, so the change counts only once it is set back.
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}
