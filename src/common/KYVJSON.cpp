/*
 * Reads typed members out of json-c objects and turns JsonValue trees into json-c trees. The
 * getters share one lookup that lends a pointer still owned by the object, and they return a
 * default instead of throwing when it gives null. In the other direction the map and value
 * converters call each other through a visitor, so nesting is followed by recursion and each
 * finished child is handed to its parent.
 */
#include "common/KYVJSON.h"

#include "common/KYVLogger.h"

#include <algorithm>
#include <limits>

namespace {

// The result is borrowed, so callers must not release it. A JSON null is found but stored as a
// null pointer, which the type test rejects, so it reads like a missing member.
json_object* member(json_object* object, const std::string& name, json_type type)
{
    json_object* value = nullptr;
    if (!object || !json_object_object_get_ex(object, name.c_str(), &value) || !json_object_is_type(value, type))
        return nullptr;
    return value;
}

// Boost unwraps the recursive alternatives before the call, so nested objects and arrays arrive
// here as plain references.
struct ToJson : boost::static_visitor<json_object*> {
    json_object* operator()(bool b) const { return json_object_new_boolean(b ? 1 : 0); }
    json_object* operator()(int64_t n) const { return json_object_new_int64(n); }
    json_object* operator()(uint64_t n) const { return json_object_new_uint64(n); }
    json_object* operator()(double d) const { return json_object_new_double(d); }
    json_object* operator()(const std::string& s) const { return json_object_new_string(s.c_str()); }
    json_object* operator()(const JsonObject& map) const { return KYVJSON::mapToJson(map); }
    json_object* operator()(const JsonArray& list) const
    {
        json_object* array = json_object_new_array_ext(static_cast<int>(list.size()));
        // Adding passes the element's reference to the array, so releasing the array later frees
        // its elements too.
        for (const JsonValue& element : list)
            json_object_array_add(array, KYVJSON::valueToJson(element));
        return array;
    }
};

} // namespace

bool KYVJSON::isJson(const std::string& text)
{
    // The bare literal null also parses to a null pointer, so it gives false just as malformed
    // text does.
    json_object* parsed = json_tokener_parse(text.c_str());
    if (!parsed)
        return false;
    json_object_put(parsed);
    return true;
}

bool KYVJSON::getBool(json_object* object, const std::string& name)
{
    json_object* value = member(object, name, json_type_boolean);
    if (!value) {
        KYV_LOG(LOG_WARN, name + " is null or not a boolean, using false");
        return false;
    }
    const bool result = json_object_get_boolean(value) != 0;
    KYV_LOG(LOG_INFO, "Setting " + name + " to " + (result ? "1" : "0"));
    return result;
}

int32_t KYVJSON::getInt(json_object* object, const std::string& name)
{
    json_object* value = member(object, name, json_type_int);
    if (!value) {
        KYV_LOG(LOG_WARN, name + " is null or not an int, using -1");
        return -1;
    }
    // Values past the signed 64-bit range read as its maximum.
    const int64_t wide = json_object_get_int64(value);
    // Clamping keeps the sign: 3000000000 becomes 2147483647, where a bare cast would wrap to
    // -1294967296.
    const int32_t result = static_cast<int32_t>(std::clamp<int64_t>(
        wide, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    KYV_LOG(LOG_INFO, "Setting " + name + " to " + std::to_string(result));
    return result;
}

std::string KYVJSON::getString(json_object* object, const std::string& name, bool sensitive)
{
    json_object* value = member(object, name, json_type_string);
    if (!value) {
        KYV_LOG(LOG_WARN, name + " is null, missing or not a string, using empty");
        return {};
    }
    std::string result = json_object_get_string(value);
    if (!sensitive)
        KYV_LOG(LOG_INFO, "Setting " + name + " to " + result);
    return result;
}

std::vector<std::string> KYVJSON::getStringList(json_object* object, const std::string& name)
{
    // This lookup only chooses the log message; the call below repeats it. An empty array and a
    // missing one both return an empty list.
    if (!member(object, name, json_type_array)) {
        KYV_LOG(LOG_DEBUG, "unable to get " + name + " name from response, using default");
        return {};
    }
    KYV_LOG(LOG_INFO, "Setting list from response");
    return arrayToStringList(object, name);
}

std::vector<std::string> KYVJSON::arrayToStringList(json_object* object, const std::string& name)
{
    std::vector<std::string> result;
    json_object* array = member(object, name, json_type_array);
    if (!array)
        return result;
    const size_t n = json_object_array_length(array);
    KYV_LOG(LOG_TRACE, "Found " + std::to_string(n) + " " + name);
    for (size_t i = 0; i < n; ++i) {
        json_object* item = json_object_array_get_idx(array, i);
        // Items of another type are skipped, so ["a", 5, "b"] gives "a", "b" and positions can
        // shift.
        if (!json_object_is_type(item, json_type_string)) {
            KYV_LOG(LOG_ERROR, "Unable to get value from item " + std::to_string(i));
            continue;
        }
        result.emplace_back(json_object_get_string(item));
        KYV_LOG(LOG_TRACE, "Got value: " + result.back());
    }
    return result;
}

json_object* KYVJSON::valueToJson(const JsonValue& value)
{
    const ToJson visitor;
    return boost::apply_visitor(visitor, value.value);
}

json_object* KYVJSON::mapToJson(const JsonObject& map)
{
    json_object* object = json_object_new_object();
    // Map keys are unique, so no add replaces an earlier member; the object takes over each value.
    for (const auto& [key, value] : map)
        json_object_object_add(object, key.c_str(), valueToJson(value));
    return object;
}
