/*
 * Parses security descriptors written in SDDL and decides from them whether an account gets the
 * rights it asks for and whether a refusal is to be audited. An account name is first mapped to
 * the trustee codes it counts as, and entries are compared with those codes. Parsing is all or
 * nothing: one entry that is not understood rejects the whole text, so the checks work only on
 * complete lists.
 */
#include "platform/services/ServiceSecurity.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

namespace kyv::platform {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The two-letter rights of SDDL. GA, GR, GW and GX are generic and stand for several service
// rights at once. The letters have meaning only within their field: WD is the right to write the
// access list here, but the trustee Everyone in knownTrustees().
const std::map<std::string, uint32_t>& rightLetters()
{
    static const std::map<std::string, uint32_t> letters = {
        {"CC", ServiceSecurity::kQueryConfig},     {"DC", ServiceSecurity::kChangeConfig},
        {"LC", ServiceSecurity::kQueryStatus},     {"SW", ServiceSecurity::kEnumerateDependents},
        {"RP", ServiceSecurity::kStart},           {"WP", ServiceSecurity::kStop},
        {"DT", ServiceSecurity::kPauseContinue},   {"LO", ServiceSecurity::kInterrogate},
        {"CR", ServiceSecurity::kUserDefinedControl}, {"SD", ServiceSecurity::kDelete},
        {"RC", ServiceSecurity::kReadControl},     {"WD", ServiceSecurity::kWriteDac},
        {"WO", ServiceSecurity::kWriteOwner},      {"GA", ServiceSecurity::kAllAccess},
        {"GR", ServiceSecurity::kReadControl | ServiceSecurity::kQueryConfig | ServiceSecurity::kQueryStatus |
                   ServiceSecurity::kInterrogate | ServiceSecurity::kEnumerateDependents},
        {"GW", ServiceSecurity::kReadControl | ServiceSecurity::kChangeConfig},
        {"GX", ServiceSecurity::kReadControl | ServiceSecurity::kStart | ServiceSecurity::kStop |
                   ServiceSecurity::kPauseContinue | ServiceSecurity::kUserDefinedControl},
    };
    return letters;
}

// An entry for a trustee outside this list, such as one given as a full SID string, makes parse()
// refuse the descriptor.
const std::vector<std::string>& knownTrustees()
{
    static const std::vector<std::string> trustees = {"SY", "BA", "IU", "SU", "WD", "AU", "BU", "LS", "NS", "BG",
                                                      "CO", "OW", "PU", "SO"};
    return trustees;
}

// Accepts either a hexadecimal number after 0x or a run of two-letter rights, which are combined:
// "RPWP" gives start and stop. An empty field gives the mask 0, while one unknown pair rejects the
// field.
std::optional<uint32_t> parseMask(const std::string& text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char* end = nullptr;
        unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
        // The whole text must be digits; anything left over after the number rejects it.
        if (*end != '\0')
            return std::nullopt;
        return static_cast<uint32_t>(value);
    }
    // Letters are read in pairs, so an odd length cannot be valid.
    if (text.size() % 2 != 0)
        return std::nullopt;
    uint32_t mask = 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto it = rightLetters().find(text.substr(i, 2));
        if (it == rightLetters().end())
            return std::nullopt;
        mask |= it->second;
    }
    return mask;
}

// Empty fields are kept, because an entry is read by position: "A;;RPWP;;;BA" gives six fields, of
// which the second, fourth and fifth are empty.
std::vector<std::string> splitFields(const std::string& ace)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t semicolon = ace.find(';', start);
        fields.push_back(ace.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start));
        if (semicolon == std::string::npos)
            return fields;
        start = semicolon + 1;
    }
}

// One "(type;flags;rights;object;inherit object;trustee)" entry.
std::optional<ServiceSecurity::Entry> parseEntry(const std::string& ace, bool auditList)
{
    // The two object fields are counted but not otherwise looked at.
    auto fields = splitFields(ace);
    if (fields.size() != 6)
        return std::nullopt;
    ServiceSecurity::Entry entry;
    // The list decides which types are valid: AU belongs to the audit list only, A and D to the
    // access list only.
    if (auditList) {
        if (fields[0] != "AU")
            return std::nullopt;
    } else if (fields[0] == "A") {
        entry.allow = true;
    } else if (fields[0] == "D") {
        entry.allow = false;
    } else {
        return std::nullopt;
    }
    // Flags come in pairs too. The inheritance flags are accepted without effect on the entry; a
    // single letter left at the end matches none of the names and rejects it.
    for (size_t i = 0; i < fields[1].size(); i += 2) {
        std::string flag = fields[1].substr(i, 2);
        if (flag == "FA")
            entry.auditFailure = true;
        else if (flag == "SA")
            entry.auditSuccess = true;
        else if (flag != "CI" && flag != "OI" && flag != "NP" && flag != "IO" && flag != "ID")
            return std::nullopt;
    }
    auto mask = parseMask(fields[2]);
    if (!mask)
        return std::nullopt;
    entry.mask = *mask;
    const auto& trustees = knownTrustees();
    if (std::find(trustees.begin(), trustees.end(), fields[5]) == trustees.end())
        return std::nullopt;
    entry.trustee = fields[5];
    return entry;
}

bool matches(const ServiceSecurity::Entry& entry, const std::vector<std::string>& trustees)
{
    return std::find(trustees.begin(), trustees.end(), entry.trustee) != trustees.end();
}

} // namespace

// A variable that is set but empty counts as not set.
std::string ServiceSecurity::callerAccount()
{
    const char* account = std::getenv(kAccountEnv);
    return account && *account ? account : "Administrator";
}

// The name is lower-cased first, so its case does not matter. LocalSystem also counts as a member
// of BA, which makes isAdministrator() true for it. Names not listed here are treated as ordinary
// interactive users, without BA. The order within a list has no effect, since matches() only looks
// for membership.
std::vector<std::string> ServiceSecurity::trusteesOf(std::string_view account)
{
    std::string name = lower(account);
    if (name == "localsystem" || name == "system" || name == "nt authority\\system")
        return {"SY", "BA", "AU", "WD"};
    if (name == "administrator")
        return {"BA", "BU", "IU", "AU", "WD"};
    if (name == "localservice" || name == "nt authority\\localservice")
        return {"LS", "SU", "BU", "AU", "WD"};
    if (name == "networkservice" || name == "nt authority\\networkservice")
        return {"NS", "SU", "BU", "AU", "WD"};
    return {"IU", "BU", "AU", "WD"};
}

bool ServiceSecurity::isAdministrator(std::string_view account)
{
    auto trustees = trusteesOf(account);
    return std::find(trustees.begin(), trustees.end(), "BA") != trustees.end();
}

// Reads a sequence of parts, each a letter and a colon followed by its content, as in
// "O:SYG:BAD:(A;;RP;;;BA)". Here pos always moves past what was accepted, and whatever does not
// fit at that place ends the parse with no result.
std::optional<ServiceSecurity::Descriptor> ServiceSecurity::parse(std::string_view sddl)
{
    Descriptor descriptor;
    std::string text(sddl);
    size_t pos = 0;
    while (pos < text.size()) {
        if (pos + 1 >= text.size() || text[pos + 1] != ':')
            return std::nullopt;
        char part = text[pos];
        pos += 2;
        if (part == 'O' || part == 'G') {
            // Owner and group stay as they are; only their syntax is checked.
            size_t next = text.find_first_of(":", pos);
            // The character before the next colon is already the letter of the next part, so this
            // part ends one earlier. In "O:SYG:BA" the next colon is at 5, the end is 4, and the
            // owner is "SY".
            size_t end = next == std::string::npos ? text.size() : next - 1;
            // Rejects an owner or group with no text.
            if (end <= pos)
                return std::nullopt;
            pos = end;
            continue;
        }
        if (part != 'D' && part != 'S')
            return std::nullopt;
        bool audit = part == 'S';
        (audit ? descriptor.hasSacl : descriptor.hasDacl) = true;
        // Control flags of the list (protected, auto-inherit) precede its entries.
        while (pos < text.size() && text[pos] != '(' && !(pos + 1 < text.size() && text[pos + 1] == ':')) {
            // Flags may follow each other, as in "D:PAI(": P takes one character and AI two.
            if (text.compare(pos, 2, "AI") == 0 || text.compare(pos, 2, "AR") == 0)
                pos += 2;
            else if (text[pos] == 'P')
                pos += 1;
            else
                return std::nullopt;
        }
        while (pos < text.size() && text[pos] == '(') {
            // An entry runs to the first closing bracket; without one the text is cut short and is
            // refused.
            size_t close = text.find(')', pos);
            if (close == std::string::npos)
                return std::nullopt;
            auto entry = parseEntry(text.substr(pos + 1, close - pos - 1), audit);
            if (!entry)
                return std::nullopt;
            (audit ? descriptor.sacl : descriptor.dacl).push_back(*entry);
            pos = close + 1;
        }
    }
    // Text that is empty or names only an owner and group holds no list to check against, so it is
    // no descriptor.
    if (!descriptor.hasDacl && !descriptor.hasSacl)
        return std::nullopt;
    return descriptor;
}

// Goes through the entries in order and strikes off each right as it is allowed, so the order of
// the list decides. When start and stop are wanted, an entry that allows start leaves stop; a
// later entry that denies stop then refuses the whole request.
bool ServiceSecurity::grants(const Descriptor& descriptor, std::string_view account, uint32_t desired)
{
    auto trustees = trusteesOf(account);
    uint32_t remaining = desired;
    for (const auto& entry : descriptor.dacl) {
        if (remaining == 0)
            break;
        if (!matches(entry, trustees))
            continue;
        // A denial counts only for rights still open: one that follows an entry allowing the same
        // right changes nothing.
        if (!entry.allow && (entry.mask & remaining) != 0)
            return false;
        if (entry.allow)
            remaining &= ~entry.mask;
    }
    // Rights that no entry allowed are refused; a request for no rights is granted.
    return remaining == 0;
}

// One audited right among those wanted is enough, and the order of entries does not matter, unlike
// in grants(). It does not check whether access was refused; the caller asks once it knows that.
bool ServiceSecurity::auditsFailure(const Descriptor& descriptor, std::string_view account, uint32_t desired)
{
    auto trustees = trusteesOf(account);
    for (const auto& entry : descriptor.sacl)
        if (entry.auditFailure && matches(entry, trustees) && (entry.mask & desired) != 0)
            return true;
    return false;
}

} // namespace kyv::platform
