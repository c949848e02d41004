#pragma once

#include "common/JsonValue.h"

#include <json-c/json.h>

#include <cstdint>
#include <string>
#include <vector>

// Typed access to members of json-c objects: the member's value when it has
// the expected JSON type, otherwise a fixed default; every read is logged,
// except the value of a sensitive member.
class KYVJSON {
public:
    static bool getBool(json_object* object, const std::string& name);
    static int32_t getInt(json_object* object, const std::string& name);
    static std::string getString(json_object* object, const std::string& name, bool sensitive = false);
    static std::vector<std::string> getStringList(json_object* object, const std::string& name);
    static std::vector<std::string> arrayToStringList(json_object* object, const std::string& name);

    // Whether the text parses as JSON, as a back-end reply must.
    static bool isJson(const std::string& text);

    // New json-c values with one reference, owned by the caller.
    static json_object* valueToJson(const JsonValue& value);
    static json_object* mapToJson(const JsonObject& map);
};
