/*
 * Registers the verbs that prepare the simulated root, translate paths between their Windows and
 * host forms, and print the machine's state as JSON. The dump is the only one with logic of its
 * own: it asks the registry whether this caller may list the protected settings and, if refused,
 * removes that key's rows from the parsed JSON before printing. Each verb returns its exit status,
 * with 2 for a wrong argument count in path.
 */
#include "KyvsimVerb.h"

#include "platform/host/HostState.h"
#include "platform/host/Win32Error.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/registry/Registry.h"
#include "platform/sim/SimInstall.h"
#include "platform/host/SimRoot.h"
#include "platform/host/WinPath.h"

#include <json-c/json.h>

#include <cctype>
#include <iostream>

namespace {
using namespace kyv::platform;

KyvsimVerb initVerb("init", "", [](const std::vector<std::string>&) {
    SimInstall::init();
    std::cout << SimRoot::path().string() << "\n";
    return 0;
});

KyvsimVerb pathVerb("path", "WINPATH | --windows HOSTPATH", [](const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "--windows") {
        std::cout << WinPath::toWindows(args[1]) << "\n";
        return 0;
    }
    if (args.size() != 1) {
        std::cerr << "usage: kyvsim path WINPATH | --windows HOSTPATH\n";
        return 2;
    }
    std::cout << WinPath::toHost(args[0]).string() << "\n";
    return 0;
});

std::string lowerText(std::string text)
{
    // The cast to unsigned char matters because tolower is undefined for negative values, which a
    // plain char above 0x7F can be.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The dump of a caller the registry refuses the protected settings to
// leaves their values out, as the registry's own calls do.
std::string dumpForCaller()
{
    const std::string dump = HostState::instance().dumpJson();
    std::vector<std::string> names;
    // The listing serves as a probe of the caller's rights; the names it collects are not used.
    if (Registry::listValues(ProtectedSettings::kKey, Registry::View::Native64, names) != Win32Error::kAccessDenied)
        return dump;
    const std::string key = lowerText(Registry::physicalKey(ProtectedSettings::kKey, Registry::View::Native64));
    json_object* root = json_tokener_parse(dump.c_str());
    // A dump that cannot be parsed cannot be filtered either, so an empty object is returned in
    // its place.
    if (!root)
        return "{}";
    json_object* values = nullptr;
    if (!json_object_object_get_ex(root, "reg_values", &values) || !json_object_is_type(values, json_type_array)) {
        json_object_put(root);
        return dump;
    }
    json_object* kept = json_object_new_array();
    for (size_t i = 0; i < json_object_array_length(values); ++i) {
        json_object* row = json_object_array_get_idx(values, i);
        json_object* path = nullptr;
        // A row without a string "key" gives an empty text, which does not match below, so the row
        // is kept.
        const std::string text = json_object_object_get_ex(row, "key", &path) && json_object_is_type(path, json_type_string)
            ? lowerText(json_object_get_string(path))
            : std::string();
        // The added backslash limits the prefix match to subkeys: for key "a\b" the row "a\b\c" is
        // dropped but "a\bc" stays.
        if (text == key || text.starts_with(key + "\\"))
            continue;
        // The row still belongs to the old array, so the new one needs a reference of its own to
        // outlive it.
        json_object_array_add(kept, json_object_get(row));
    }
    // Replacing the member releases the old array, so values and its rows must not be used from
    // here on. The root takes over kept.
    json_object_object_add(root, "reg_values", kept);
    // The returned text belongs to root, so it is copied into out before root is released.
    std::string out = json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(root);
    return out;
}

KyvsimVerb dumpVerb("dump", "", [](const std::vector<std::string>&) {
    std::cout << dumpForCaller() << "\n";
    return 0;
});

} // namespace
