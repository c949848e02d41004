/*
 * Turns a parsed release description into a table of named texts, and splits a dotted version into
 * three numbers. The first conversion is lenient: a member that is missing or not a string becomes
 * an empty text. The second is strict: one bad part among those it reads means no result at all.
 */
#include "updater/VTUpdater.h"

#include "common/KYVLogger.h"
#include "common/DecimalText.h"

#include <limits>

namespace {

std::string member(const rapidjson::Value& reply, const char* name)
{
    // FindMember needs a JSON object, so the reply must be one before it gets here.
    const auto found = reply.FindMember(name);
    if (found == reply.MemberEnd() || !found->value.IsString())
        return {};
    return std::string(found->value.GetString(), found->value.GetStringLength());
}

} // namespace

VTUpdater::VersionData VTUpdater::readVersionData(const rapidjson::Value& reply)
{
    VersionData data{{"updater_version", kVersion}};
    const std::string updaterVersion = member(reply, "updater_version");
    // The schema demands this member but lets it be empty; the running updater's own kVersion, put
    // in above, then stays in the table.
    if (!updaterVersion.empty()) {
        data["updater_version"] = updaterVersion;
        KYV_LOG(LOG_INFO, "New updater version is " + updaterVersion);
    } else {
        KYV_LOG(LOG_INFO, "Updater version is empty, leaving as is");
    }
    data["version"] = member(reply, "version");
    data["filename"] = member(reply, "file");
    data["md5"] = member(reply, "md5");
    data["url"] = member(reply, "url");
    data["redirect_url"] = member(reply, "redirect_url");
    // The back end's arguments end where ours begin: no blank between them.
    data["arguments"] = member(reply, "win_installer_args") + "/backgroundUpgrade";
    KYV_LOG(LOG_INFO, "Parsed version " + data["version"]);
    KYV_LOG(LOG_INFO, "Parsed file " + data["filename"]);
    KYV_LOG(LOG_INFO, "Parsed md5sum " + data["md5"]);
    return data;
}

std::optional<VTUpdater::VersionNumbers> VTUpdater::parseVersion(const std::string& text)
{
    int32_t numbers[3] = {0, 0, 0};
    size_t start = 0;
    for (int part = 0; part < 3 && start != std::string::npos; ++part) {
        const size_t dot = text.find('.', start);
        const std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const auto value = readDecimal(piece);
        // The range is tested on the wider value, before the cast below could turn it into a
        // different number.
        if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
            KYV_LOG(LOG_ERROR, "parseVersion: version " + text + " has a part that is not a 32-bit number: " + piece);
            return std::nullopt;
        }
        numbers[part] = static_cast<int32_t>(*value);
        // After a trailing dot start equals the length of the text, which substr accepts and
        // answers with an empty piece.
        start = dot == std::string::npos ? std::string::npos : dot + 1;
    }
    return VersionNumbers{numbers[0], numbers[1], numbers[2]};
}
