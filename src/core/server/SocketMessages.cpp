/*
 * Translates between the JSON text on the command socket and the core's own values, in both
 * directions. SocketCommand::parse reads a client's line into a command and keeps the parsed
 * object with it. buildNotification makes a fresh record, while buildFieldsNotification extends
 * the one it is given; both put in the position through addPosition. adoptJson ties an object to a
 * shared pointer, and members added to a record belong to that record, so only the outermost
 * object is released.
 */
#include "core/server/SocketMessages.h"
#include "version/ProductVersion.h"

#include <json-c/json.h>

namespace {

json_object* textOf(const char* text)
{
    return json_object_new_string(text ? text : "");
}

// A member whose text is itself JSON; a text that does not parse travels as
// a JSON null rather than as a broken record.
json_object* parsedOf(const char* text)
{
    return text ? json_tokener_parse(text) : nullptr;
}

void addMembers(json_object* record, int code, int64_t value, const char* text)
{
    // json_object_object_add takes over the member's reference, so a member must not be released
    // or added again afterwards. A null member is stored as JSON null.
    const auto add = [record](const char* key, json_object* member) { json_object_object_add(record, key, member); };
    const auto state = [&] { add("state", json_object_new_int64(value)); };
    switch (code) {
    case 0:
        // Unlike the other text members, this one is left out when there is no text.
        if (text)
            add("ipsec", textOf(text));
        state();
        break;
    case 2:
        add("bytecount", parsedOf(text));
        break;
    case 3:
        add("ip", textOf(text));
        break;
    case 4:
        add("cmd", json_object_new_int64(value));
        break;
    case 5:
    case 31:
        add("data", textOf(text));
        break;
    case 10:
        add("result", textOf(text));
        break;
    case 14:
        add("address", textOf(text));
        break;
    case 19:
        add("quality", textOf(text));
        break;
    case 20:
        add("text", textOf(text));
        // Only the value 1 gives true; 0, 2 or -1 give false.
        add("connectionType", json_object_new_boolean(value == 1));
        break;
    case 22:
    case 30:
        add("text", textOf(text));
        break;
    case 27:
        state();
        add("email", textOf(text));
        break;
    case 28: {
        // "resume time:message"; a missing piece reads as empty.
        const std::string joined = text ? text : "";
        // "120:Back soon" gives the resume time 120 and the message Back soon; "120" alone gives
        // an empty message. Text from a second colon on is left out.
        const size_t colon = joined.find(':');
        const std::string resume = joined.substr(0, colon);
        std::string message;
        if (colon != std::string::npos) {
            const size_t next = joined.find(':', colon + 1);
            message = joined.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
        }
        add("resumetime", json_object_new_string(resume.c_str()));
        add("overrideMessage", json_object_new_string(message.c_str()));
        state();
        break;
    }
    case 32:
        add("message", textOf(text));
        break;
    case 33:
        add("data", parsedOf(text));
        state();
        break;
    case 34:
        add("message", textOf(text));
        state();
        break;
    case 35:
        state();
        add("result", textOf(text));
        break;
    default:
        state();
        break;
    }
}

void addPosition(json_object* record, int code, int phase, int phaseStep)
{
    json_object_object_add(record, "code", json_object_new_int(code));
    json_object_object_add(record, "phase", json_object_new_int(phase));
    json_object_object_add(record, "phaseStep", json_object_new_int(phaseStep));
}

} // namespace

JsonObjectPtr adoptJson(json_object* object)
{
    return JsonObjectPtr(object, [](json_object* o) { json_object_put(o); });
}

std::optional<SocketCommand> SocketCommand::parse(const std::string& line, ParseError& error)
{
    // Set ahead of the checks, so the early return below already carries the right reason.
    error = ParseError::NotJson;
    JsonObjectPtr object = adoptJson(json_tokener_parse(line.c_str()));
    if (!object || !json_object_is_type(object.get(), json_type_object))
        return std::nullopt;
    json_object* cmd = nullptr;
    if (!json_object_object_get_ex(object.get(), "cmd", &cmd) || !json_object_is_type(cmd, json_type_int)) {
        error = ParseError::NoCmd;
        return std::nullopt;
    }
    error = ParseError::None;
    SocketCommand command;
    // json-c clamps a number outside the int range to the nearest limit instead of wrapping it.
    command.cmd = json_object_get_int(cmd);
    json_object* member = nullptr;
    if (json_object_object_get_ex(object.get(), "version", &member) && json_object_is_type(member, json_type_string))
        command.version = json_object_get_string(member);
    if (json_object_object_get_ex(object.get(), "state", &member) && json_object_is_type(member, json_type_int))
        command.state = json_object_get_int64(member);
    // Moved last, since the reads above go through object.
    command.object = std::move(object);
    return command;
}

std::string buildNotification(int code, int phase, int phaseStep, int64_t value, const char* text)
{
    JsonObjectPtr record = adoptJson(json_object_new_object());
    addPosition(record.get(), code, phase, phaseStep);
    addMembers(record.get(), code, value, text);
    json_object_object_add(record.get(), "version", json_object_new_string(kyv::productVersion()));
    // The text belongs to the record, so it is copied into the returned string before the record
    // is released.
    return json_object_to_json_string(record.get());
}

std::string buildFieldsNotification(int code, int phase, int phaseStep, JsonObjectPtr fields)
{
    if (!fields || !json_object_is_type(fields.get(), json_type_object))
        return {};
    // A field that already has one of these three names gets its value replaced. The object is
    // changed in place, so other holders of the pointer see the added members.
    addPosition(fields.get(), code, phase, phaseStep);
    return json_object_to_json_string(fields.get());
}
