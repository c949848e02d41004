#pragma once

#include <QProxyStyle>

// The application style: the platform's default style, except that a
// pressed button's content stays where it was.
class KYVStyleProxy : public QProxyStyle {
    Q_OBJECT

public:
    KYVStyleProxy() = default;

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
};
