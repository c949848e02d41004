/*
 * Looks up one machine-scope setting per call and reports whether it equals "1".
 */
#include "gui/DeveloperSwitch.h"

#include "common/ProductSettings.h"
#include "platform/registry/AppSettings.h"

bool DeveloperSwitch::isOn()
{
    using kyv::platform::AppSettings;
    return AppSettings(AppSettings::Scope::Machine).value(ProductSettings::kDeveloperSwitch) == "1";
}
