/*
 * Checks how a version reply becomes release data: VersionSchema::validate parses and accepts or
 * rejects the body, and VTUpdater::readVersionData turns an accepted document into named texts. A
 * third test covers reading version texts as numbers and recognising folder names. Each test runs
 * a table of cases, and the reply bodies are assembled from one list of required members by small
 * helpers.
 */
#include "support/ConsoleLogCapture.h"
#include "updater/VTUpdater.h"
#include "updater/VersionSchema.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Numbers = VTUpdater::VersionNumbers;

// Holds members only, without braces, so that helpers can cut or extend it. The members are
// separated by a comma with no blank, which withoutMember relies on.
constexpr const char* kRequired =
    R"("file":"KYVSetup.exe","version":"5.7.2","updater_version":"90","md5":"0cc175b9c0f1b6a831c399e269772661",)"
    R"("signature":"c2ln","url":"https://download.example.net/KYVSetup.exe")";

// A non-empty extra has to bring its own leading comma, as it is appended straight after the last
// required member.
std::string reply(const std::string& extra = "", const std::string& required = kRequired)
{
    return "{" + required + extra + "}";
}

// Cuts from the quoted name through the quote and comma that end its value; for md5 that removes
// everything up to the start of "signature". The last member has no such ending, so the cut runs
// to the end of the text and the comma left before it is dropped.
std::string withoutMember(const std::string& name)
{
    std::string text = kRequired;
    const size_t start = text.find("\"" + name + "\"");
    size_t end = text.find("\",", start);
    end = end == std::string::npos ? text.size() : end + 2;
    text.erase(start, end - start);
    if (!text.empty() && text.back() == ',')
        text.pop_back();
    return reply("", text);
}

TEST(ReleaseDescriptionTest, SchemaDecidesWhatReplyIsValid)
{
    struct Case {
        const char* what;
        std::string body;
        bool valid;
    };
    const Case cases[] = {
        {"all required members", reply(), true},
        {"members the schema does not name", reply(R"(,"channel":"beta","size":12,"notes":{"a":1})"), true},
        {"optional members present", reply(R"(,"win_installer_args":"/S","redirect_url":"https://mirror.example.net/x")"), true},
        {"a url that is no URI", reply("", std::string(kRequired).replace(std::string(kRequired).find("https"), 5, "not a")), true},
        {"empty updater_version", reply("", R"("file":"a","version":"5.7.2","updater_version":"","md5":"m","signature":"s","url":"u")"), true},
        {"one character counts, not bytes", reply("", R"("file":"\u00e9","version":"5","updater_version":"","md5":"m","signature":"s","url":"u")"), true},
        {"white space after the object", reply() + " \r\n\t", true},
        {"no signature", withoutMember("signature"), false},
        {"no md5", withoutMember("md5"), false},
        {"no updater_version", withoutMember("updater_version"), false},
        {"numeric version", reply("", R"("file":"a","version":5.7,"updater_version":"","md5":"m","signature":"s","url":"u")"), false},
        {"empty file", reply("", R"("file":"","version":"5","updater_version":"","md5":"m","signature":"s","url":"u")"), false},
        {"empty win_installer_args", reply(R"(,"win_installer_args":"")"), false},
        {"empty redirect_url", reply(R"(,"redirect_url":"")"), false},
        {"text after the object", reply() + " {}", false},
        {"a word after the object", reply() + "x", false},
        {"an array", "[" + reply() + "]", false},
        {"a string", R"("5.7.2")", false},
        {"not JSON", "<html>502</html>", false},
        {"empty body", "", false},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        EXPECT_EQ(c.valid, VersionSchema::validate(c.body, document)) << c.what << ": " << c.body;
    }
}

TEST(ReleaseDescriptionTest, RecordCarriesTheReleaseAndOurArguments)
{
    struct Case {
        const char* what;
        std::string body;
        std::string arguments;
        std::string updaterVersion;
        std::string redirect;
    };
    // Our switch is appended with no separator, so "/S" gives "/S/backgroundUpgrade" and only a
    // blank sent by the server keeps the two apart. An empty updater_version comes out as 88
    // instead of an empty text.
    const Case cases[] = {
        {"no installer arguments", reply(), "/backgroundUpgrade", "90", ""},
        {"/S runs into ours", reply(R"(,"win_installer_args":"/S")"), "/S/backgroundUpgrade", "90", ""},
        {"a trailing blank separates", reply(R"(,"win_installer_args":"/S ")"), "/S /backgroundUpgrade", "90", ""},
        {"empty updater_version is ours",
         reply(R"(,"redirect_url":"https://mirror.example.net/x")",
               R"("file":"KYVSetup.exe","version":"5.7.2","updater_version":"","md5":"0cc1","signature":"s","url":"u")"),
         "/backgroundUpgrade", "88", "https://mirror.example.net/x"},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        // Validation also fills the document that readVersionData reads, so a failure here has to
        // end the test.
        ASSERT_TRUE(VersionSchema::validate(c.body, document)) << c.what;
        ConsoleLogCapture log;
        const auto data = VTUpdater::readVersionData(document);
        EXPECT_EQ(c.arguments, data.at("arguments")) << c.what;
        EXPECT_EQ(c.updaterVersion, data.at("updater_version")) << c.what;
        EXPECT_EQ(c.redirect, data.at("redirect_url")) << c.what;
        EXPECT_EQ("5.7.2", data.at("version")) << c.what;
        EXPECT_EQ("KYVSetup.exe", data.at("filename")) << c.what;
        // The exact count catches added or dropped entries. A reply without redirect_url still
        // gets that entry, with an empty text.
        EXPECT_EQ(7u, data.size()) << c.what;
        EXPECT_TRUE(log.contains("Parsed version 5.7.2")) << c.what;
        EXPECT_TRUE(log.contains("Parsed file KYVSetup.exe")) << c.what;
        EXPECT_TRUE(log.contains(c.updaterVersion == "88" ? "Updater version is empty, leaving as is"
                                                          : "New updater version is 90"))
            << c.what;
    }
}

TEST(ReleaseDescriptionTest, VersionTextsReadAsNumbersAndFolderNames)
{
    struct Case {
        const char* text;
        std::optional<Numbers> numbers;
        bool versionFolder;
        bool updaterFolder;
    };
    // Parsing is lenient: missing parts become 0, a fourth part is ignored, and leading blanks,
    // signs, zeros and trailing text are tolerated. Folder names are strict: three plain numbers
    // for a version, one for an updater, without leading zeros. Folder names have no range limit,
    // though, so "5.2147483648.0" is a valid name whose middle part is one past the int maximum
    // and yields no numbers. Code that parses a matching folder name must still expect an empty
    // result.
    const Case cases[] = {
        {"5.6.19", Numbers{5, 6, 19}, true, false},
        {"5.7", Numbers{5, 7, 0}, false, false},
        {"5.6.19.2", Numbers{5, 6, 19}, false, false},
        {"05.06.019", Numbers{5, 6, 19}, false, false},
        {"0.0.0", Numbers{0, 0, 0}, true, false},
        {" 5.+6.-1", Numbers{5, 6, -1}, false, false},
        {"5.6.19beta", Numbers{5, 6, 19}, false, false},
        {"88", Numbers{88, 0, 0}, false, true},
        {"088", Numbers{88, 0, 0}, false, false},
        {"0", Numbers{0, 0, 0}, false, true},
        {"2147483647.0.0", Numbers{2147483647, 0, 0}, true, false},
        {"x.1.2", std::nullopt, false, false},
        {"5..2", std::nullopt, false, false},
        {"", std::nullopt, false, false},
        {"5.2147483648.0", std::nullopt, true, false},
        {"5.6.-2147483649", std::nullopt, false, false},
        {"99999999999999999999999.1.1", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        ConsoleLogCapture log;
        EXPECT_EQ(c.numbers, VTUpdater::parseVersion(c.text)) << c.text;
        // The complaint must be logged exactly when no numbers come back, so a successful parse
        // stays silent.
        EXPECT_EQ(!c.numbers, log.contains("parseVersion: version")) << c.text;
        EXPECT_EQ(c.versionFolder, VersionSchema::isVersionFolderName(c.text)) << c.text;
        EXPECT_EQ(c.updaterFolder, VersionSchema::isUpdaterFolderName(c.text)) << c.text;
    }
}

} // namespace
