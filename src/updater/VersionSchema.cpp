/*
 * Checks the back end's reply against the built-in schema and folder names against two patterns.
 * All calls share one Prepared object, built on first use and constant from then on. What changes
 * during a check, the validator and the parsed reply, belongs to the single call, so threads do
 * not disturb each other.
 */
#include "updater/VersionSchema.h"

#include <rapidjson/error/en.h>
#include <rapidjson/schema.h>

#include <regex>
#include <stdexcept>

namespace {

// Draft 4. "format" is not checked by the validator: any non-empty URL passes.
constexpr const char* kSchemaText = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "type": "object",
  "required": ["file", "version", "updater_version", "md5", "signature", "url"],
  "properties": {
    "file": {"type": "string", "minLength": 1},
    "version": {"type": "string", "minLength": 1},
    "updater_version": {"type": "string", "minLength": 0},
    "md5": {"type": "string", "minLength": 1},
    "signature": {"type": "string", "minLength": 1},
    "url": {"type": "string", "minLength": 1, "format": "uri"},
    "win_installer_args": {"type": "string", "minLength": 1},
    "redirect_url": {"type": "string", "minLength": 1, "format": "uri"}
  }
})";

struct Prepared {
    // Must stay declared before schema: members are initialised in this order, and schema is built
    // from this document.
    rapidjson::Document schemaText;
    rapidjson::SchemaDocument schema;
    std::regex versionFolder;
    std::regex updaterFolder;

    Prepared()
        : schemaText(parsedSchema()), schema(schemaText),
          versionFolder(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$)", std::regex::ECMAScript),
          updaterFolder(R"(^(0|[1-9]\d*)$)", std::regex::ECMAScript)
    {
    }

    static rapidjson::Document parsedSchema()
    {
        rapidjson::Document document;
        document.Parse(kSchemaText);
        // The text is part of the program: a fault in it is a build fault.
        if (document.HasParseError())
            throw std::logic_error(std::string("version schema: ") + rapidjson::GetParseError_En(document.GetParseError()));
        return document;
    }
};

const Prepared& prepared()
{
    // The language lets one thread build this while others wait. If the constructor throws, the
    // object does not count as built and the next call tries again.
    static const Prepared instance;
    return instance;
}

} // namespace

// Called early, this brings an error in the schema text to light at start and not in the middle of
// a check.
void VersionSchema::prepare()
{
    prepared();
}

bool VersionSchema::validate(const std::string& body, rapidjson::Document& reply)
{
    // The document is filled before the schema is applied, so reply holds the parsed JSON even
    // when false is returned for a schema mismatch.
    reply.Parse(body.c_str(), body.size());
    if (reply.HasParseError())
        return false;
    // A validator keeps the state of one pass, hence a new one for each reply.
    rapidjson::SchemaValidator validator(prepared().schema);
    return reply.Accept(validator);
}

bool VersionSchema::isVersionFolderName(const std::string& name)
{
    // The whole name must match: "5.6.19" does, "5.6" and "05.6.19" do not. The number of digits
    // is not limited, so a matching name can still exceed the 32-bit range that parseVersion
    // accepts.
    return std::regex_match(name, prepared().versionFolder);
}

bool VersionSchema::isUpdaterFolderName(const std::string& name)
{
    return std::regex_match(name, prepared().updaterFolder);
}
