#include "ScreenshotMarks.h"

#include <optional>

namespace {

bool near(const QColor& c, QRgb target, int tolerance)
{
    const QColor t(target);
    return qAbs(c.red() - t.red()) <= tolerance && qAbs(c.green() - t.green()) <= tolerance &&
        qAbs(c.blue() - t.blue()) <= tolerance;
}

bool blue(const QColor& c) { return near(c, 0x2B80BB, 40); }
bool blueStrip(const QColor& c) { return c.blue() > 100 && c.blue() - c.red() > 50 && c.green() > 70 && c.green() < 140; }
bool greyStrip(const QColor& c) { return near(c, 0xD4D6D7, 8); }
bool ink(const QColor& c) { return qGray(c.rgb()) < 140; }
// The start-up animation turns: any frame leaves coloured spokes on the white card.
bool spokes(const QColor& c) { return !near(c, 0xFFFFFF, 30) && c.blue() > c.red(); }
bool closeGrey(const QColor& c) { return near(c, 0xECEFF1, 8); }
bool durationGrey(const QColor& c) { return near(c, 0x515B60, 30); }

// The window sits at the screen's top left (no window manager).
const QRect kTunnelStrip(8, 60, 148, 4);
const QRect kStateIcon(40, 100, 90, 90);
const QRect kPinButton(20, 262, 150, 30);
const QRect kRegisterButton(275, 237, 90, 30);
const QRect kLoader(280, 140, 90, 90);
const QRect kCloseButton(611, 72, 16, 16);
const QRect kChoiceRow(190, 205, 260, 30);

std::vector<ScreenshotMarks::Mark> build()
{
    using Group = ScreenshotMarks::Group;
    std::vector<ScreenshotMarks::Mark> marks;
    // The tunnel card's header strip is blue only while connected, grey on
    // the status page otherwise; its state icon blue only while connected.
    struct Shot {
        const char* name;
        bool statusPage;
        bool connected;
    };
    for (const Shot& each : {Shot{"pin", false, false}, Shot{"startup-core", false, false}, Shot{"startup", false, false},
                             Shot{"connecting", true, false}, Shot{"connected", true, true}, Shot{"paused", true, false},
                             Shot{"core-paused", true, false}, Shot{"inactive", false, false},
                             Shot{"ip-failure", false, false}, Shot{"cardback-click", false, false},
                             Shot{"pause-question", false, false}, Shot{"exit-question", false, false}}) {
        marks.push_back({each.name, Group::Strip, "strip blue", kTunnelStrip, blueStrip, each.connected ? 0.75 : 0, each.connected ? 1 : 0.1});
        const bool grey = each.statusPage && !each.connected;
        marks.push_back({each.name, Group::Strip, "strip grey", kTunnelStrip, greyStrip, grey ? 0.75 : 0, grey ? 1 : 0.1});
        if (each.statusPage)
            marks.push_back({each.name, Group::Strip, "state icon blue", kStateIcon, blue, each.connected ? 0.2 : 0,
                             each.connected ? 1 : 0.05});
    }
    // The verify-failed page's blue button; the IP failure's text without it.
    marks.push_back({"inactive", Group::Strip, "button blue", kPinButton, blue, 0.8, 1});
    marks.push_back({"ip-failure", Group::Strip, "button blue", kPinButton, blue, 0, 0.05});
    marks.push_back({"ip-failure", Group::Strip, "text", QRect(20, 80, 600, 200), ink, 0.01, 1});
    // Not registered: the blue Register button, no animation. Enrolled,
    // against the core and without it: turning, no Register button.
    marks.push_back({"pin", Group::StartPages, "Register button blue", kRegisterButton, blue, 0.8, 1});
    marks.push_back({"pin", Group::StartPages, "loader spokes", kLoader, spokes, 0, 0.05});
    for (const char* name : {"startup-core", "startup"}) {
        marks.push_back({name, Group::StartPages, "loader spokes", kLoader, spokes, 0.05, 1});
        marks.push_back({name, Group::StartPages, "Register button blue", kRegisterButton, blue, 0, 0.05});
    }
    // The card back's light-grey close button, with no card under it;
    // none while connected before the click.
    marks.push_back({"cardback-click", Group::Clicks, "close button grey", kCloseButton, closeGrey, 0.2, 1});
    marks.push_back({"cardback-click", Group::Clicks, "state icon blue", kStateIcon, blue, 0, 0.01});
    marks.push_back({"connected", Group::Clicks, "close button grey", kCloseButton, closeGrey, 0, 0.01});
    // Both questions have the blue "Stay Connected"; the pause question
    // offers its grey list of durations where the exit question has its
    // blue "Exit Anyway" link.
    marks.push_back({"pause-question", Group::Clicks, "Stay Connected blue", QRect(256, 298, 130, 24), blue, 0.6, 1});
    marks.push_back({"pause-question", Group::Clicks, "choice row blue", kChoiceRow, blue, 0, 0.005});
    marks.push_back({"pause-question", Group::Clicks, "choice row grey", kChoiceRow, durationGrey, 0.01, 1});
    marks.push_back({"exit-question", Group::Clicks, "Stay Connected blue", QRect(256, 284, 130, 24), blue, 0.6, 1});
    marks.push_back({"exit-question", Group::Clicks, "choice row blue", kChoiceRow, blue, 0.01, 1});
    marks.push_back({"exit-question", Group::Clicks, "choice row grey", kChoiceRow, durationGrey, 0, 0.005});
    for (const char* name : {"pause-question", "exit-question"})
        marks.push_back({name, Group::Clicks, "state icon blue", kStateIcon, blue, 0, 0.01});
    return marks;
}

QStringList unmetOf(const QString& shot, const QImage& image, std::optional<ScreenshotMarks::Group> group)
{
    QStringList unmet;
    for (const ScreenshotMarks::Mark& mark : ScreenshotMarks::all()) {
        if (shot != mark.shot || (group && mark.group != *group))
            continue;
        const double found = ScreenshotMarks::share(image, mark.region, mark.colour);
        if (image.isNull() || found < mark.least || found > mark.most)
            unmet << QStringLiteral("%1: %2 %3 (wanted %4 to %5)")
                         .arg(shot, mark.what)
                         .arg(image.isNull() ? QStringLiteral("no picture") : QString::number(found))
                         .arg(mark.least)
                         .arg(mark.most);
    }
    return unmet;
}

} // namespace

const std::vector<ScreenshotMarks::Mark>& ScreenshotMarks::all()
{
    static const std::vector<Mark> marks = build();
    return marks;
}

double ScreenshotMarks::share(const QImage& image, const QRect& region, const std::function<bool(const QColor&)>& match)
{
    int hits = 0;
    const QRect box = region.intersected(image.rect());
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            hits += match(image.pixelColor(x, y));
    return box.isEmpty() ? 0 : double(hits) / (box.width() * box.height());
}

QStringList ScreenshotMarks::unmet(const QString& shot, const QImage& image) { return unmetOf(shot, image, std::nullopt); }

QStringList ScreenshotMarks::unmet(const QString& shot, const QImage& image, Group group)
{
    return unmetOf(shot, image, group);
}
