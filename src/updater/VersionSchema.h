#pragma once

#include <rapidjson/document.h>

#include <string>

// The back end's release description: its schema, built into the program and
// parsed once, and the two patterns of version-folder names. All are made on
// first use (main makes them at start) and only read after that, by any
// thread.
class VersionSchema {
public:
    // Builds the schema and the patterns; later calls do nothing.
    static void prepare();

    // True when the body is one JSON document, with nothing but white space
    // after it, that the schema accepts; the document is left in reply.
    static bool validate(const std::string& body, rapidjson::Document& reply);

    // Three decimal numbers without leading zeros, joined by dots: a
    // version folder such as 5.6.19.
    static bool isVersionFolderName(const std::string& name);
    // One decimal number without leading zeros: an updater folder such as 88.
    static bool isUpdaterFolderName(const std::string& name);
};
