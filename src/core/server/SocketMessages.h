#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/CommandSocketProtocol.h"

struct json_object;

using JsonObjectPtr = std::shared_ptr<json_object>;

// Takes over one reference of a json-c object.
JsonObjectPtr adoptJson(json_object* object);

// One command line from a client: a JSON object with an integer "cmd".
struct SocketCommand {
    int cmd = 0;
    // "version" when it is a string (the front end's version text).
    std::optional<std::string> version;
    // "state", -1 when absent or not an integer.
    int64_t state = -1;
    JsonObjectPtr object;

    enum class ParseError { None, NotJson, NoCmd };
    // A line that is not a JSON object, or one without an integer "cmd",
    // gives no command and says which in error.
    static std::optional<SocketCommand> parse(const std::string& line, ParseError& error);
};

// The text of a notification as the core sends it: "code", "phase",
// "phaseStep", the code's own members built from value and text (text may be
// null; the codes that need one then carry an empty text), then "version".
std::string buildNotification(int code, int phase, int phaseStep, int64_t value, const char* text);

// A notification built from a caller's field map (MFA request, identity
// status): the fields first, then "code", "phase", "phaseStep"; no "version".
// Takes over the fields object; empty text when fields is null.
std::string buildFieldsNotification(int code, int phase, int phaseStep, JsonObjectPtr fields);
