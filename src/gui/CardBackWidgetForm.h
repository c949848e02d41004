/*
 * Declares a plain holder of pointers through which a panel reaches the widgets that setupUi
 * builds on it. The fields start as null, are filled by setupUi and stay unchanged when
 * retranslateUi renews the texts. Qt's parent links own the widgets, so destroying this object
 * deletes none of them, and the pointers dangle once the panel is gone.
 */
#pragma once

#include <QCoreApplication>

// Forward declarations are enough for pointer fields; code that calls into a widget has to include
// its Qt header itself.
class QFrame;
class QGridLayout;
class QLabel;
class QStackedWidget;
class QSvgWidget;
class QVBoxLayout;
class QHBoxLayout;
class QWidget;

// The card back's widget tree, as a generated form lays it out: every
// child is reachable by the object name the panel's code addresses, and
// every visible text is translated in the context "CardBackWidget".
class CardBackWidgetForm {
    // Supplies a static tr() with a fixed context, since the class is no QObject and has none of
    // its own.
    Q_DECLARE_TR_FUNCTIONS(CardBackWidget)

public:
    void setupUi(QFrame* panel);
    void retranslateUi(QFrame* panel);

    QGridLayout* gridLayout = nullptr;
    QStackedWidget* stackedWidget = nullptr;

    QWidget* saseBackPage = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QLabel* saseLabel = nullptr;
    // Nested inside page 0 of stackedWidget: index 0 is the status table, index 1 the reconnecting
    // notice.
    QStackedWidget* saseStackedWidget = nullptr;
    QWidget* saseStatusPage = nullptr;
    QGridLayout* gridLayout_7 = nullptr;
    QLabel* saseLabel1 = nullptr;
    QLabel* saseDurationLabel = nullptr;
    QWidget* line1 = nullptr;
    QLabel* saseLabel2 = nullptr;
    QLabel* saseLocationLabel = nullptr;
    QWidget* line2 = nullptr;
    QLabel* saseQualityTitleLabel = nullptr;
    QLabel* saseQualityLabel = nullptr;
    QWidget* qualityLine = nullptr;
    QLabel* saseLabel4 = nullptr;
    QLabel* sasePublicIPLabel = nullptr;
    QWidget* line4 = nullptr;
    QHBoxLayout* sasePrivacyLayout = nullptr;
    QLabel* saseLabel5 = nullptr;
    QSvgWidget* sasePrivacyIPIcon = nullptr;
    QLabel* sasePrivacyIPLabel = nullptr;
    QWidget* line5 = nullptr;
    QLabel* saseLabel6 = nullptr;
    QLabel* saseKYVIPLabel = nullptr;
    QWidget* saseReconnectingPage = nullptr;
    QVBoxLayout* saseReconnectingLayout = nullptr;
    QLabel* saseReconnectingGifLabel = nullptr;
    QLabel* saseReconnectingLabel = nullptr;

    QWidget* endpointBackPage = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* endpointTitleLabel = nullptr;
    QWidget* endpointMalwareWidget = nullptr;
    QLabel* endpointMalwareLabel = nullptr;
    QLabel* endpointLabel1 = nullptr;
    QWidget* endpointLine1 = nullptr;
    QWidget* endpointRansomwareWidget = nullptr;
    QLabel* endpointRansomwareLabel = nullptr;
    QLabel* endpointLabel2 = nullptr;
    QWidget* endpointLine2 = nullptr;
    // The names differ within this row: its caption is endpointMaliciousLabel, its value
    // endpointLabel3.
    QWidget* endpointBehavioralWidget = nullptr;
    QLabel* endpointMaliciousLabel = nullptr;
    QLabel* endpointLabel3 = nullptr;
    QWidget* endpointLine3 = nullptr;
    QWidget* endpointMemoryWidget = nullptr;
    QLabel* endpointMemoryLabel = nullptr;
    QLabel* endpointLabel4 = nullptr;
    QWidget* endpointLine4 = nullptr;

    QWidget* lztBackPage = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* lztTitleLabel = nullptr;

    QWidget* utilityAgentBackPage = nullptr;
    QVBoxLayout* utilityAgentLayout = nullptr;
    QLabel* utilityTitleLabel = nullptr;
    // Left empty and without a layout by setupUi.
    QWidget* utilityWidget = nullptr;

private:
    // One endpoint row: caption, "Enabled" and a separator under both.
    QWidget* endpointRow(const char* name, QLabel*& caption, const char* captionName, QLabel*& value,
                         const char* valueName, QWidget*& line, const char* lineName);
};
