#pragma once

#include <boost/variant.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

struct JsonValue;
// Members come out in ascending key order.
using JsonObject = std::map<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;

// A value tree from which JSON objects are built. The constructors pick the
// alternative by the C++ type, so a text literal is a string, never a boolean.
struct JsonValue {
    using Variant = boost::variant<bool, int64_t, uint64_t, double, std::string, boost::recursive_wrapper<JsonObject>,
                                   boost::recursive_wrapper<JsonArray>>;

    JsonValue() : value(false) {}
    JsonValue(bool b) : value(b) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    JsonValue(T n)
    {
        if constexpr (std::is_signed_v<T>)
            value = static_cast<int64_t>(n);
        else
            value = static_cast<uint64_t>(n);
    }
    JsonValue(double d) : value(d) {}
    JsonValue(const char* s) : value(std::string(s)) {}
    JsonValue(std::string s) : value(std::move(s)) {}
    JsonValue(JsonObject o) : value(std::move(o)) {}
    JsonValue(JsonArray a) : value(std::move(a)) {}

    Variant value;
};
