#pragma once

#include <QString>
#include <QWidget>

#include <memory>

class FTUWidgetForm;

// The three-page walkthrough strip shown once under the cards: what the
// cards are, how to reveal a service's details and what the blue bar
// means. Leaving it on any page emits done; the main window takes it away.
class FTUWidget : public QWidget {
    Q_OBJECT

public:
    explicit FTUWidget(QWidget* parent = nullptr);
    ~FTUWidget() override;

    void setApplicationName(const QString& name);
    void setMfaEnabled(bool enabled);

signals:
    void done();

public slots:
    void onNextButtonClicked();
    void onBackButtonClicked();
    void onExitLinkActivated(const QString& link);

private:
    std::unique_ptr<FTUWidgetForm> ui;
};
