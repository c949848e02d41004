// The JSON helpers over whatever document the back end or a client sends.
#include "common/KYVJSON.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    json_object* object = json_tokener_parse(text.c_str());
    // Null stands for text that does not parse and also for the document null, so neither reaches
    // the helpers.
    if (!object)
        return 0;
    if (json_object_is_type(object, json_type_object)) {
        json_object_object_foreach(object, name, member)
        {
            (void)member;
            // Each reader gets each member whatever its type, so that a list asked for as a bool,
            // or a string read as a list, is tried too.
            KYVJSON::getBool(object, name);
            KYVJSON::getInt(object, name);
            KYVJSON::getString(object, name);
            KYVJSON::getString(object, name, true);
            KYVJSON::getStringList(object, name);
            KYVJSON::arrayToStringList(object, name);
        }
        KYVJSON::getString(object, "missing");
    }
    json_object_put(object);
    return 0;
}
