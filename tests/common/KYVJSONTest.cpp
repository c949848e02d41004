/*
 * Reads typed values from one shared JSON document and turns a tree of JsonValue back into JSON.
 * The getters answer with a default instead of failing, and report what they did through the
 * logger. So most tests capture the console around the calls and compare the lines as well as the
 * results: parse first, start the capture, call, stop, then compare.
 */
#include "common/KYVJSON.h"
#include "common/KYVLogger.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using JsonPtr = std::unique_ptr<json_object, decltype(&json_object_put)>;

// json_tokener_parse hands a reference to the caller, which the pointer releases with
// json_object_put. Text that cannot be parsed gives a null pointer.
JsonPtr parse(const char* text)
{
    return JsonPtr(json_tokener_parse(text), &json_object_put);
}

// Without a logger the lines go bare to the console: Error to standard
// error, everything else to standard output.
struct Console {
    // Capturing starts on construction, so whatever is printed from here on counts as output of
    // the test.
    Console()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    std::string out, err;
    // Has to run before out and err are read, since they are empty until then; it also ends the
    // capture, so that the next Console can start one.
    void stop()
    {
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
    }
};

// The numbers lie on both sides of the 32-bit range: big is 2^32, neg is -2^32 and huge is the
// largest unsigned 64-bit value.
const auto kDoc = R"({"t": true, "f": false, "s": "true", "n": null, "i": 7, "d": 3.0, "big": 4294967296,
    "neg": -4294967296, "huge": 18446744073709551615, "digits": "5", "key": "secret-value",
    "list": ["a", 1, "b"], "empty": []})";

} // namespace

TEST(KYVJSONTest, GetBoolTakesOnlyBooleans)
{
    auto doc = parse(kDoc);
    Console console;
    EXPECT_TRUE(KYVJSON::getBool(doc.get(), "t"));
    EXPECT_FALSE(KYVJSON::getBool(doc.get(), "f"));
    // The string "true" is not converted; only a JSON boolean counts.
    EXPECT_FALSE(KYVJSON::getBool(doc.get(), "s"));
    EXPECT_FALSE(KYVJSON::getBool(nullptr, "t"));
    console.stop();
    EXPECT_EQ(console.out, "Setting t to 1\nSetting f to 0\ns is null or not a boolean, using false\n"
                           "t is null or not a boolean, using false\n");
}

TEST(KYVJSONTest, GetIntTakesIntegersSaturated)
{
    auto doc = parse(kDoc);
    // Integers outside the range are clamped to the nearest limit, so 4294967296 becomes
    // 2147483647. The double 3.0 and the string "5" are not integers and give -1, just as null and
    // an absent name do.
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {"i", 7}, {"d", -1}, {"big", 2147483647}, {"neg", -2147483648}, {"huge", 2147483647},
        {"digits", -1}, {"n", -1}, {"missing", -1}};
    Console console;
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(KYVJSON::getInt(doc.get(), name), expected) << name;
    console.stop();
    EXPECT_EQ(console.out.substr(0, console.out.find('\n')), "Setting i to 7");
    EXPECT_NE(console.out.find("d is null or not an int, using -1\n"), std::string::npos);
    EXPECT_NE(console.out.find("Setting big to 2147483647\n"), std::string::npos);
    EXPECT_NE(console.out.find("Setting neg to -2147483648\n"), std::string::npos);
}

TEST(KYVJSONTest, SensitiveStringNeverReachesTheLog)
{
    auto doc = parse(kDoc);
    Console console;
    EXPECT_EQ(KYVJSON::getString(doc.get(), "s"), "true");
    // The third argument marks the value as sensitive: it is returned in full but no line is
    // written for it.
    EXPECT_EQ(KYVJSON::getString(doc.get(), "key", true), "secret-value");
    // A sensitive name without a string is still reported, as that line holds the name alone.
    EXPECT_EQ(KYVJSON::getString(doc.get(), "n", true), "");
    EXPECT_EQ(KYVJSON::getString(doc.get(), "i"), "");
    console.stop();
    EXPECT_EQ(console.out, "Setting s to true\nn is null, missing or not a string, using empty\n"
                           "i is null, missing or not a string, using empty\n");
    EXPECT_EQ(console.out.find("secret-value"), std::string::npos);
}

TEST(KYVJSONTest, StringListSkipsNonStrings)
{
    auto doc = parse(kDoc);
    // The console shows every level, Trace included.
    Console console;
    EXPECT_EQ(KYVJSON::getStringList(doc.get(), "list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(KYVJSON::getStringList(doc.get(), "empty").empty());
    EXPECT_TRUE(KYVJSON::getStringList(doc.get(), "missing").empty());
    // "s" is a string and not an array, which gives an empty list without a line in the output.
    EXPECT_TRUE(KYVJSON::arrayToStringList(doc.get(), "s").empty());
    console.stop();
    // The count is taken before the items are examined, so it says 3 although two strings are
    // returned. The number at index 1 goes to standard error.
    EXPECT_EQ(console.out, "Setting list from response\nFound 3 list\nGot value: a\nGot value: b\n"
                           "Setting list from response\nFound 0 empty\n"
                           "unable to get missing name from response, using default\n");
    EXPECT_EQ(console.err, "Unable to get value from item 1\n");
}

TEST(KYVJSONTest, ValueTreeBuildsOrderedJson)
{
    // The keys are listed out of order on purpose, as the output below is sorted by key at both
    // levels. The literal "text" must stay a string, although a pointer could also convert to
    // bool.
    const JsonObject map = {
        {"b", JsonValue(true)},
        {"a", JsonValue(int64_t{-5})},
        {"u", JsonValue(uint64_t{18446744073709551615ull})},
        {"d", JsonValue(1.5)},
        {"s", JsonValue("text")},
        {"o", JsonValue(JsonObject{{"z", JsonValue(1)}, {"y", JsonValue(std::string("x"))}})},
        {"l", JsonValue(JsonArray{JsonValue(1), JsonValue("two"), JsonValue(JsonArray{})})},
    };
    // mapToJson returns a reference that the caller has to release, hence the owning pointer.
    JsonPtr json(KYVJSON::mapToJson(map), &json_object_put);
    EXPECT_STREQ(json_object_to_json_string_ext(json.get(), JSON_C_TO_STRING_PLAIN),
                 R"({"a":-5,"b":true,"d":1.5,"l":[1,"two",[]],"o":{"y":"x","z":1},"s":"text","u":18446744073709551615})");
    JsonPtr empty(KYVJSON::mapToJson({}), &json_object_put);
    EXPECT_STREQ(json_object_to_json_string_ext(empty.get(), JSON_C_TO_STRING_PLAIN), "{}");
    JsonPtr single(KYVJSON::valueToJson(JsonValue(false)), &json_object_put);
    EXPECT_STREQ(json_object_to_json_string(single.get()), "false");
}
