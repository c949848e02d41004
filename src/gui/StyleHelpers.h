#pragma once

class QWidget;

// Give one widget its look: a style sheet and, for raised surfaces, a soft
// drop shadow with no horizontal offset. Each call replaces the widget's
// sheet and effect; nothing is remembered between calls.
void applyCardStyle(QWidget* widget);
void applyCardHoverStyle(QWidget* widget);
void removeCardShadow(QWidget* widget);
void applyMenuPanelStyle(QWidget* widget);
void applyPrimaryButtonStyle(QWidget* widget);
void applyComboBoxStyle(QWidget* widget);
void applyDarkCardStyle(QWidget* widget);
void applyInputShadow(QWidget* widget);

void applyCardTitleStyle(QWidget* widget);
void applyCardSubtitleStyle(QWidget* widget);
void applyActiveHeaderStyle(QWidget* widget);
void applyInactiveHeaderStyle(QWidget* widget);
void applyBackTitleStyle(QWidget* widget);
void applyDetailCaptionStyle(QWidget* widget);
void applyDetailValueStyle(QWidget* widget);
void applySeparatorStyle(QWidget* widget);
void applyFlatToolButtonStyle(QWidget* widget);

// Hiding the widget keeps its space, so its neighbours do not move.
void retainSizeWhenHidden(QWidget* widget);
