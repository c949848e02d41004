#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// What each of the harness's pictures must show: in a region, the share
// of pixels of a colour lies within bounds. The harness retakes a picture
// until it shows its marks (a window's line that it painted comes before
// its frame reaches the X server), and the tests check them on the
// picture kept.
class ScreenshotMarks {
public:
    // The checks a mark belongs to.
    enum class Group { Strip,
                       StartPages,
                       Clicks };

    struct Mark {
        const char* shot;
        Group group;
        const char* what;
        QRect region;
        std::function<bool(const QColor&)> colour;
        double least;
        double most;
    };

    static const std::vector<Mark>& all();

    // The share of the region's pixels that match.
    static double share(const QImage& image, const QRect& region, const std::function<bool(const QColor&)>& match);

    // The marks of the shot (of one group, or of all) the image does not
    // show, each with the share it found.
    static QStringList unmet(const QString& shot, const QImage& image);
    static QStringList unmet(const QString& shot, const QImage& image, Group group);
};
