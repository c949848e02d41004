/*
 * Polls two machine-wide settings on a timer and turns differences from the remembered state into
 * signals. The enabled flag is a static atomic, readable without a watcher, while the name belongs
 * to the instance.
 */
#include "gui/WhiteLabel.h"

#include "common/log/Log.h"
#include "gui/GuiTexts.h"
#include "platform/registry/AppSettings.h"

#include <QPointer>
#include <QTimer>

#include <mutex>

using kyv::platform::AppSettings;

std::atomic<bool> WhiteLabel::sEnabled{false};

namespace {

QPointer<WhiteLabel> theWatcher;
std::once_flag created;
std::atomic<int> checkIntervalMs{WhiteLabel::kCheckIntervalMs};

// An absent value becomes an empty string, which checkSettings() treats as no change.
QString productValue(const QString& name)
{
    const auto text = AppSettings(AppSettings::Scope::Machine).value(name.toStdString());
    return text ? QString::fromStdString(*text) : QString();
}

} // namespace

WhiteLabel* WhiteLabel::instance()
{
    std::call_once(created, [] { theWatcher = new WhiteLabel; });
    return theWatcher;
}

bool WhiteLabel::isEnabled()
{
    return sEnabled;
}

void WhiteLabel::setCheckIntervalMs(int ms)
{
    checkIntervalMs = ms;
}

// Creation ends in the state the first check found: with the value absent
// or "false" the program starts unlabelled rather than labelled for good.
WhiteLabel::WhiteLabel() : mApplicationName(kDefaultApplicationName), mTimer(new QTimer(this))
{
    sEnabled = false;
    connect(mTimer, &QTimer::timeout, this, &WhiteLabel::checkSettings);
    mTimer->start(checkIntervalMs);
    // Nobody can connect before the constructor returns, so signals from this first check reach no
    // one; callers read the current state themselves.
    checkSettings();
}

QString WhiteLabel::applicationName() const
{
    return sEnabled ? mApplicationName : kDefaultApplicationName;
}

void WhiteLabel::checkSettings()
{
    const QString name = productValue(kApplicationNameKey);
    const QString enabled = productValue(kWhitelabelEnabledKey);
    // Only the exact lower-case words switch the flag; "TRUE" or a missing value leaves it as it
    // is.
    if (enabled == "false" && sEnabled) {
        sEnabled = false;
        Log::write("Whitelabel is now disabled", 4);
        emit whiteLabelChanged();
    } else if (enabled == "true" && !sEnabled) {
        sEnabled = true;
        Log::write("Whitelabel is now enabled", 4);
        emit whiteLabelChanged();
    }
    // A name found while labelling is off is stored silently. If both values change in one check,
    // whiteLabelChanged goes out while the old name still stands.
    if (name != mApplicationName && !name.isEmpty()) {
        mApplicationName = name;
        if (sEnabled)
            emit applicationNameChanged();
    }
}
