/*
 * Converts between the exchange's structs and JSON with RapidJSON. encode streams a PostData
 * straight into a text buffer, with small helpers for the nested values. decodeResponse parses the
 * reply into a document, and its helpers check each type while copying into standard containers.
 * Those helpers report a wrong type by throwing a std::string, which decodeResponse catches and
 * turns into an error result, so they must be called inside its try block.
 */
#include "agent/components/elasticmgr/ElasticMessages.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace kyv::agent::elasticmgr {

namespace {
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the length along, so a value with a zero byte inside is written whole instead of being
// cut there.
void text(JsonWriter& w, const std::string& value)
{
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// Writes only the value: the caller must have written the key just before, or the writer's
// alternation of keys and values breaks.
void process(JsonWriter& w, const Process& p)
{
    w.StartObject();
    w.Key("fda");
    w.Bool(p.fda);
    w.Key("running");
    w.Bool(p.running);
    w.Key("user");
    text(w, p.user);
    w.EndObject();
}

void output(JsonWriter& w, const ActionOutput& o)
{
    w.StartObject();
    w.Key("exitCode");
    w.Int64(o.exitCode);
    w.Key("resolvedAt");
    text(w, o.resolvedAt);
    w.Key("stdErr");
    text(w, o.stdErr);
    w.Key("stdOut");
    text(w, o.stdOut);
    w.Key("startedAt");
    text(w, o.startedAt);
    w.Key("stepName");
    text(w, o.stepName);
    w.EndObject();
}

// A missing member and a null both read as empty; any other type that is not a string throws. The
// text is copied out because the document owning it is gone once decoding ends.
std::string stringMember(const rapidjson::Value& object, const char* name)
{
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || it->value.IsNull()) return {};
    if (!it->value.IsString()) throw std::string("member ") + name + " is not a string";
    return {it->value.GetString(), it->value.GetStringLength()};
}

// Members that are absent or null keep the struct's defaults, and unknown ones are ignored. A
// member of the wrong type throws and so rejects the action.
ActionRequest action(const rapidjson::Value& v)
{
    if (!v.IsObject()) throw std::string("an action is not an object");
    ActionRequest out;
    out.command = stringMember(v, "command");
    out.commandID = stringMember(v, "commandID");
    out.type = stringMember(v, "type");
    if (auto it = v.FindMember("commandLineArguments"); it != v.MemberEnd() && !it->value.IsNull()) {
        if (!it->value.IsArray()) throw std::string("commandLineArguments is not an array");
        for (const auto& arg : it->value.GetArray()) {
            if (!arg.IsString()) throw std::string("a command line argument is not a string");
            out.commandLineArguments.emplace_back(arg.GetString(), arg.GetStringLength());
        }
    }
    if (auto it = v.FindMember("lineBufferElasticStdout"); it != v.MemberEnd() && !it->value.IsNull()) {
        if (!it->value.IsBool()) throw std::string("lineBufferElasticStdout is not a boolean");
        out.lineBufferElasticStdout = it->value.GetBool();
    }
    if (auto it = v.FindMember("kyvArguments"); it != v.MemberEnd() && !it->value.IsNull()) {
        if (!it->value.IsObject()) throw std::string("kyvArguments is not an object");
        for (const auto& member : it->value.GetObject()) {
            if (!member.value.IsString()) throw std::string("a kyvArguments member is not a string");
            // Assigning through the index means that if a name occurs twice, the later value wins.
            out.kyvArguments[std::string(member.name.GetString(), member.name.GetStringLength())] =
                std::string(member.value.GetString(), member.value.GetStringLength());
        }
    }
    return out;
}
} // namespace

// The caller cannot tell a missing argument from one sent as an empty string.
std::string ActionRequest::kyvArgument(const std::string& name) const
{
    auto it = kyvArguments.find(name);
    return it == kyvArguments.end() ? std::string() : it->second;
}

std::string ElasticMessages::encode(const PostData& data)
{
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("actionResults");
    // An unset optional and an empty list differ on the wire: the first is written as null, the
    // second as [].
    if (!data.actionResults) {
        w.Null();
    } else {
        w.StartArray();
        for (const auto& result : *data.actionResults) {
            w.StartObject();
            w.Key("commandID");
            text(w, result.commandID);
            w.Key("actionOutputs");
            w.StartArray();
            // A result with no outputs still gets its commandID, followed by an empty
            // actionOutputs array.
            for (const auto& o : result.actionOutputs) output(w, o);
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
    }
    w.Key("hostname");
    text(w, data.hostname);
    w.Key("installed");
    w.Bool(data.installed);
    w.Key("policyID");
    text(w, data.policyID);
    w.Key("processes");
    w.StartObject();
    w.Key("agent");
    process(w, data.processes.agent);
    w.Key("endpoint");
    process(w, data.processes.endpoint);
    w.Key("endpointExtension");
    process(w, data.processes.endpointExtension);
    w.EndObject();
    w.Key("status");
    text(w, data.status);
    w.Key("systemBoots");
    w.Null();
    w.Key("version");
    text(w, data.version);
    w.EndObject();
    // Copied by size, since the buffer dies with this function.
    return {buffer.GetString(), buffer.GetSize()};
}

Result<std::vector<ActionRequest>> ElasticMessages::decodeResponse(const std::string& body)
{
    rapidjson::Document doc;
    // An empty body is a parse error here, at offset 0. Anything but whitespace after the JSON
    // value is an error too.
    doc.Parse(body.c_str(), body.size());
    if (doc.HasParseError())
        return {{}, Error::make(std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " at offset " + std::to_string(doc.GetErrorOffset()))};
    // Must come before the lookup, because FindMember requires an object; a reply such as [] is
    // valid JSON and would get this far.
    if (!doc.IsObject()) return {{}, Error::make("the reply is not a JSON object")};
    std::vector<ActionRequest> actions;
    try {
        // No "actions" member, or a null one, gives an empty list without an error, which the
        // caller takes as nothing to do.
        if (auto it = doc.FindMember("actions"); it != doc.MemberEnd() && !it->value.IsNull()) {
            if (!it->value.IsArray()) throw std::string("actions is not an array");
            for (const auto& v : it->value.GetArray()) actions.push_back(action(v));
        }
    } catch (const std::string& why) {
        // One bad action rejects the whole reply: the actions decoded before it are dropped, so a
        // reply is never carried out in part.
        return {{}, Error::make(why)};
    }
    return {actions, {}};
}

} // namespace kyv::agent::elasticmgr
