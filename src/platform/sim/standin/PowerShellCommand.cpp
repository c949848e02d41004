/*
 * Answers a powershell command line by recognising a fixed set of scripts and carrying each out on
 * the simulated host's state, services and files. The registered entry point takes the script text
 * from the arguments and compares it whole against a few known scripts. Failing that, it splits
 * the text into words and pipeline stages and picks a handler by the number of stages and the
 * first word of each. Handlers check all their parameters before they change anything, and input
 * outside the known forms ends as an unrecognised command. Network handlers look up an adapter and
 * change it inside one host state transaction.
 */
#include "DnsServerCmdlets.h"
#include "PowerShellWord.h"
#include "StandinCommand.h"
#include "ZipWriter.h"

#include "platform/files/FileSecurity.h"
#include "platform/net/AnsiCodePage.h"
#include "platform/net/NetState.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceSecurity.h"
#include "platform/host/WinPath.h"
#include "platform/ras/Ras.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fnmatch.h>
#include <functional>
#include <map>
#include <optional>
#include <thread>

namespace {
using namespace kyv::platform;
using SCM = ServiceControlManager;
namespace fs = std::filesystem;

std::string lower(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which the bytes of non-ASCII text would be where char is signed. In the C locale only A to Z
    // change, so names that differ in the case of an accented letter stay different.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The length of a single quote at text[i]: the plain one or a typographic
// one (U+2018 to U+201B), which PowerShell takes as the same; 0 otherwise.
size_t quoteAt(const std::string& text, size_t i)
{
    if (text[i] == '\'')
        return 1;
    // In UTF-8 the four typographic quotes are E2 80 98 to E2 80 9B, so the text must already be
    // UTF-8 here. The casts keep the range test right where char is signed.
    if (i + 2 < text.size() && text.compare(i, 2, "\xE2\x80") == 0 && static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B)
        return 3;
    return 0;
}

// The length of "$True" or "$False" (case ignored) at text[i] when a word
// ends there; 0 otherwise.
size_t booleanAt(const std::string& text, size_t i)
{
    for (const std::string name : {"$true", "$false"}) {
        const size_t end = i + name.size();
        // The end test keeps a longer name from passing as a boolean: "$trueish" gives 0, and
        // words() then refuses it because of its dollar sign.
        if (end <= text.size() && lower(text.substr(i, name.size())) == name &&
            (end == text.size() || text[end] == ' ' || text[end] == '\t' || text[end] == '|'))
            return name.size();
    }
    return 0;
}

using Word = PowerShellWord;

// The words of a script of one pipeline: bare words, single-quoted literals
// (a doubled quote stands for one) and "|". Empty for anything else: double
// quotes, variables, sub-expressions or statements are not simulated.
std::optional<std::vector<Word>> words(const std::string& script)
{
    // An empty optional means the script cannot be simulated, while an empty list means it was
    // blank; powershell() refuses both. The bare-word branch is last and sees no blank, bar or
    // quote as its first character, so it consumes at least one character or gives up, and the
    // loop ends.
    std::vector<Word> out;
    size_t i = 0;
    while (i < script.size()) {
        char c = script[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '|') {
            // The bar is stored as not literal, which is how pipeline() tells it from a quoted '|'
            // that is only text.
            out.push_back({"|", false});
            ++i;
        } else if (size_t open = quoteAt(script, i)) {
            i += open;
            Word word{"", true};
            for (;;) {
                // The script ended inside a quoted literal, so there is no complete word to
                // return.
                if (i >= script.size())
                    return std::nullopt;
                if (size_t close = quoteAt(script, i)) {
                    // Two quotes in a row inside a literal add one to the text and do not end it:
                    // 'it''s' becomes it's. The first of the pair is kept as typed, and the two
                    // may be of different kinds.
                    if (i + close < script.size() && quoteAt(script, i + close)) {
                        word.text += script.substr(i, close);
                        i += close + quoteAt(script, i + close);
                        continue;
                    }
                    i += close;
                    break;
                }
                word.text += script[i++];
            }
            out.push_back(word);
        } else if (size_t length = booleanAt(script, i)) {
            // $True and $False are the only variables simulated.
            out.push_back({lower(script.substr(i, length)), false});
            i += length;
        } else {
            Word word;
            while (i < script.size() && script[i] != ' ' && script[i] != '\t' && script[i] != '|' && !quoteAt(script, i)) {
                // These characters would make the word more than plain text: an expandable string,
                // a variable, an escape, a sub-expression or block, or a second statement.
                // Refusing the whole script avoids running a part of it with the wrong meaning.
                if (std::string("\"$`;(){}@\r\n").find(script[i]) != std::string::npos)
                    return std::nullopt;
                word.text += script[i++];
            }
            out.push_back(word);
        }
    }
    return out;
}

using Stage = PowerShellStage;

// N bars give N+1 stages, and a stage may be empty: "a | | b" gives three with nothing in the
// middle. powershell() must refuse those before it looks at a stage's first word.
std::vector<Stage> pipeline(const std::vector<Word>& all)
{
    std::vector<Stage> stages(1);
    for (const auto& word : all) {
        if (!word.literal && word.text == "|")
            stages.emplace_back();
        else
            stages.back().push_back(word);
    }
    return stages;
}

// A quoted word does not match, so a cmdlet name or switch counts only when typed bare. Case is
// ignored on both sides.
bool is(const Word& word, const char* name)
{
    return !word.literal && lower(word.text) == lower(name);
}

// A cmdlet's named parameters ("-Name value"); empty when a word is not one
// of the allowed names or a value is missing.
std::optional<std::vector<std::pair<std::string, std::string>>> parameters(const Stage& stage,
                                                                           const std::vector<std::string>& allowed)
{
    // Keys come back in lower case without the dash and in the order typed, so the allowed names
    // must be given in lower case. Repeated names are kept, and callers have to check for them.
    std::vector<std::pair<std::string, std::string>> out;
    // Word 0 is the cmdlet, and names and values alternate from word 1. A switch without a value,
    // such as -Force, would shift every later pair, so handlers that accept one deal with it
    // themselves.
    for (size_t i = 1; i < stage.size(); i += 2) {
        const Word& name = stage[i];
        // The last test catches a name at the end with no value: in "Get-Service -Name" the name
        // is word 1 of 2, and word 2 does not exist.
        if (name.literal || name.text.size() < 2 || name.text[0] != '-' || i + 1 >= stage.size())
            return std::nullopt;
        std::string key = lower(name.text.substr(1));
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return std::nullopt;
        // The value is taken as it stands, even if it begins with a dash, and whether it was
        // quoted is no longer known afterwards.
        out.emplace_back(key, stage[i + 1].text);
    }
    return out;
}

// Failures of a recognised cmdlet give exit code 1 and text on stderr only. The message ends with
// a line break, so callers can append further detail lines to it.
StandinResult error(const std::string& cmdlet, const std::string& message)
{
    return StandinResult{1, "", cmdlet + " : " + message + "\r\n"};
}

StandinResult getCommand(const Stage& stage)
{
    // Compress-Archive is the one command that can be looked up. The text is compared directly
    // instead of with is(), so the name may also be quoted.
    if (stage.size() != 2 || lower(stage[1].text) != "compress-archive")
        return StandinCommand::unrecognised();
    return StandinResult{0,
                         "\r\n"
                         "CommandType     Name                                               Version    Source\r\n"
                         "-----------     ----                                               -------    ------\r\n"
                         "Function        Compress-Archive                                   1.0.1.0    "
                         "Microsoft.PowerShell.Archive\r\n"
                         "\r\n"
                         "\r\n",
                         ""};
}

// "Enable-NetAdapterBinding|Disable-NetAdapterBinding -Name 'NAME'
// -ComponentID ms_tcpip6": binds or unbinds IPv6 on the adapter of that
// name, which the IP Helper then reports (or leaves out) accordingly.
StandinResult adapterBinding(const Stage& stage, bool enable)
{
    auto given = parameters(stage, {"name", "componentid"});
    // With only two allowed names, two pairs whose keys differ mean that each was given exactly
    // once. "-Name a -Name b" has two pairs but equal keys, and is refused.
    if (!given || given->size() != 2 || (*given)[0].first == (*given)[1].first)
        return StandinCommand::unrecognised();
    std::string name;
    std::string component;
    for (const auto& [key, value] : *given)
        (key == "name" ? name : component) = value;
    if (lower(component) != "ms_tcpip6")
        return StandinCommand::unrecognised();
    bool found = false;
    // The search and the update use the same transaction, so the record written back is the one
    // that was just read.
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        // The loop variable is a copy: changing it alters nothing in the host state until
        // updateInterface() writes it back. The return after the first match leaves any later
        // adapter untouched.
        for (NetInterface interface : NetState::interfaces(tx)) {
            if (interface.hidden || lower(interface.alias) != lower(name))
                continue;
            interface.ipv6Enabled = enable;
            NetState::updateInterface(tx, interface);
            found = true;
            return;
        }
    });
    if (found)
        return StandinResult{};
    // One handler serves both cmdlets, so the name in the error text has to be chosen from the
    // flag.
    const std::string cmdlet = enable ? "Enable-NetAdapterBinding" : "Disable-NetAdapterBinding";
    StandinResult missing = error(cmdlet, "No MSFT_NetAdapterBindingSettingData objects found with property 'Name' equal to '" + name + "'.  Verify the value of the property and retry.");
    missing.stderrText += "    + CategoryInfo          : ObjectNotFound: (" + name + ":String) [" + cmdlet + "], CimJobException\r\n"
                                                                                                             "    + FullyQualifiedErrorId : CmdletizationQuery_NotFound_Name," +
        cmdlet + "\r\n";
    return missing;
}

// Tells UTF-8 from ANSI text by its byte structure. The high bits of a lead byte give the length
// of the sequence, and each byte after it must have the form 10xxxxxx. An ANSI é (E9) followed by
// t announces three bytes, but t is 74, so the text is not UTF-8. Plain ASCII and empty text pass.
bool isUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2
            : (c >> 4) == 0xE                          ? 3
            : (c >> 3) == 0x1E                         ? 4
                                                       : 0;
        // Length 0 stands for a byte that cannot start a character, such as a lone 80. The second
        // test stops a sequence cut off by the end of the text from being read past it.
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

// The script as PowerShell reads it. A command line the product built from
// adapter names is in the ANSI code page (as CreateProcessA passes it); the
// host state's texts, and what tests type, are UTF-8.
std::string asUtf8(const std::string& text)
{
    // Text that is already UTF-8 must be returned unchanged, since converting it from the ANSI
    // code page would encode each of its non-ASCII bytes a second time.
    if (isUtf8(text))
        return text;
    std::string out;
    // Each unit becomes one to three bytes. For é (00E9) the second branch gives C0|03 and 80|29,
    // that is C3 A9; for the euro sign (20AC) the third gives E2 82 AC.
    for (char16_t c : AnsiCodePage::toWide(text)) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The files and folders a -Path names: the path itself, or with wildcards in
// its last component what they match there.
std::vector<fs::path> resolvePath(const std::string& windowsPath)
{
    fs::path host = WinPath::toHost(windowsPath);
    // A path that ends in a separator has an empty filename, so the name is taken from its parent:
    // for "/a/b/" that is "b".
    std::string last = (host.filename().empty() ? host.parent_path() : host).filename().string();
    std::error_code ec;
    // Without wildcards the result is the path itself, or an empty list if it does not exist. Both
    // branches report "nothing there" as an empty list, which the caller turns into the error.
    if (last.find_first_of("*?") == std::string::npos)
        return fs::exists(host, ec) ? std::vector<fs::path>{host} : std::vector<fs::path>{};
    std::vector<fs::path> matched;
    // With the error code passed in, a folder that cannot be opened gives no entries instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(host.parent_path(), ec)) {
        // Case is folded because Windows file names ignore it, so "*.LOG" finds "a.log". A
        // backslash in the pattern is an ordinary character, not an escape.
        if (::fnmatch(last.c_str(), entry.path().filename().c_str(), FNM_NOESCAPE | FNM_CASEFOLD) == 0)
            matched.push_back(entry.path());
    }
    // Directory order is unspecified; sorting hands the files to the archive writer in the same
    // order on every run.
    std::sort(matched.begin(), matched.end());
    return matched;
}

// Checks the sources, then the destination, and writes only when both are in order. An existing
// archive is never overwritten.
StandinResult compressArchive(const Stage& stage)
{
    auto given = parameters(stage, {"path", "destinationpath"});
    if (!given || given->size() != 2 || (*given)[0].first == (*given)[1].first)
        return StandinCommand::unrecognised();
    std::string path;
    std::string destination;
    for (const auto& [key, value] : *given)
        (key == "path" ? path : destination) = value;

    std::vector<fs::path> sources = resolvePath(path);
    if (sources.empty())
        return error("Compress-Archive", "The path '" + path + "' either does not exist or is not a valid file system path.");
    // The suffix is added before the checks below so that they test the name that will be written.
    // "backup" becomes "backup.zip" and "backup.tar" becomes "backup.tar.zip", while "backup.ZIP"
    // stays as it is.
    if (lower(fs::path(destination).extension().string()) != ".zip")
        destination += ".zip";
    fs::path archive = WinPath::toHost(destination);
    std::error_code ec;
    if (fs::exists(archive, ec))
        return error("Compress-Archive", "The archive file " + destination + " already exists. Use the -Update parameter to update the existing "
                                                                             "archive file or use the -Force parameter to overwrite the existing "
                                                                             "archive file.");
    // The destination folder must exist already, as it is not created here. The message names the
    // part before the last backslash: "C:\out" for "C:\out\a.zip".
    if (!fs::is_directory(archive.parent_path(), ec))
        return error("Compress-Archive", "The path '" + destination.substr(0, destination.find_last_of('\\')) + "' either does not exist or is not a valid file system path.");
    // The writer returns the reason for a failure as text, and empty text means success.
    if (std::string failure = ZipWriter::write(archive, sources); !failure.empty())
        return error("Compress-Archive", "Could not write " + destination + ": " + failure);
    return StandinResult{};
}

// Asks for the status every 50 milliseconds until the wanted state is seen or a query fails, and
// returns the failing code or kSuccess. There is no time limit, so wait only for a state the
// service is already heading for.
uint32_t waitForState(const SCM::Handle& handle, uint32_t wanted)
{
    SCM::Status status;
    for (;;) {
        if (uint32_t failure = SCM::queryStatus(handle, status))
            return failure;
        if (status.currentState == wanted)
            return Win32Error::kSuccess;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// "Get-Service -Name 'NAME' | Restart-Service": stops the service when it
// runs, waits for it to stop, and starts it again.
StandinResult restartService(const Stage& get, const Stage& restart)
{
    auto given = parameters(get, {"name"});
    if (!given || given->size() != 1 || restart.size() != 1)
        return StandinCommand::unrecognised();
    const std::string name = (*given)[0].second;
    SCM::Handle probe;
    // Opening without any access rights asks only whether the service exists. A missing service is
    // thus reported as Get-Service's error, while a lack of rights shows up at the second open and
    // is reported as Restart-Service's.
    if (SCM::openService(name, 0, probe) == Win32Error::kServiceDoesNotExist)
        return error("Get-Service", "Cannot find any service with service name '" + name + "'.");
    SCM::Handle handle;
    const std::string label = "Service '" + name + " (" + name + ")'";
    // The handle needs all three rights: stop for the control, start for the restart, and query
    // status for the first check and the polling.
    if (SCM::openService(name, ServiceSecurity::kStop | ServiceSecurity::kStart | ServiceSecurity::kQueryStatus, handle))
        return error("Restart-Service", label + " cannot be stopped due to the following error: Cannot open " + name + " service on computer '.'.");
    SCM::Status status;
    if (uint32_t failure = SCM::queryStatus(handle, status))
        return error("Restart-Service", label + " cannot be queried: error " + std::to_string(failure) + ".");
    // A service that is already stopped goes straight to the start, because Windows refuses a stop
    // control sent to a service that is not running.
    if (status.currentState != SCM::kStopped) {
        if (uint32_t failure = SCM::controlService(handle, SCM::kControlStop, status))
            return error("Restart-Service", label + " cannot be stopped due to the following error: error " + std::to_string(failure) + ".");
        // A stop control may return while the service is still stopping, and a start in that time
        // would fail, so the stopped state has to be seen first.
        if (uint32_t failure = waitForState(handle, SCM::kStopped))
            return error("Restart-Service", label + " cannot be queried: error " + std::to_string(failure) + ".");
    }
    // Success means that the start was accepted; the running state is not waited for.
    if (uint32_t failure = SCM::startService(handle))
        return error("Restart-Service", label + " cannot be started due to the following error: error " + std::to_string(failure) + ".");
    return StandinResult{};
}

// The product's two file permission scripts, after the line that sets the
// path: taking the file to SYSTEM alone, and giving it back to its folder's
// inherited entries with Administrators as owner.
const char* const kSecureFileTail =
    "$origacl = Get-Acl -Path $OrigFilePath\n"
    "$origacl.SetAccessRuleProtection($True, $False)\n"
    "foreach ($rule in $origacl.Access) { $origacl.RemoveAccessRule($rule) | Out-Null }\n"
    "$systemRule = New-Object System.Security.AccessControl.FileSystemAccessRule('SYSTEM', 'FullControl', 'Allow')\n"
    "$origacl.AddAccessRule($systemRule)\n"
    "icacls $OrigFilePath /setowner \"NT AUTHORITY\\SYSTEM\"\n"
    "(Get-Item $OrigFilePath).SetAccessControl($origacl)\n";
// Both tails are compared byte for byte with what follows the path line. Any change to the script
// that is sent, even in spacing or letter case, needs the same change here or it is no longer
// recognised.
const char* const kRestoreTail =
    "try {\n"
    "    if (-not (Test-Path -LiteralPath $FilePath)) { throw \"File does not exist: $FilePath\" }\n"
    "    $FileAcl = Get-Acl -Path $FilePath\n"
    "    $FileAcl.SetAccessRuleProtection($False, $True)\n"
    "    $FileAcl.SetOwner((New-Object System.Security.Principal.NTAccount('Administrators')))\n"
    "    Set-Acl -Path $FilePath -AclObject $FileAcl\n"
    "    Write-Output \"Successfully restored default permissions for $FilePath\"\n"
    "} catch {\n"
    "    throw\n"
    "}\n";

// The path of a script that begins "$NAME = 'PATH'" and a line break, and
// what follows that line; empty when the script does not begin so.
std::optional<std::pair<std::string, std::string>> assignedPath(const std::string& script, const std::string& variable)
{
    // The start must match exactly, including the letter case of the variable and the single
    // blanks around the equals sign.
    const std::string start = "$" + variable + " = ";
    if (script.compare(0, start.size(), start) != 0)
        return std::nullopt;
    size_t i = start.size();
    size_t open = i < script.size() ? quoteAt(script, i) : 0;
    if (!open)
        return std::nullopt;
    i += open;
    std::string path;
    for (;;) {
        if (i >= script.size())
            return std::nullopt;
        if (size_t close = quoteAt(script, i)) {
            // Follows the same quoting rule as words(): 'C:\it''s.txt' gives the path C:\it's.txt.
            if (i + close < script.size() && quoteAt(script, i + close)) {
                path += script.substr(i, close);
                i += close + quoteAt(script, i + close);
                continue;
            }
            i += close;
            break;
        }
        path += script[i++];
    }
    // The line break must follow the closing quote directly. A blank or a carriage return in
    // between means the script is not one of the known ones.
    if (i >= script.size() || script[i] != '\n')
        return std::nullopt;
    return std::make_pair(path, script.substr(i + 1));
}

// The file permission scripts set the descriptor the host keeps for the
// file (kyvsim dump shows it); anything else is not one of them.
std::optional<StandinResult> filePermissions(const std::string& script)
{
    std::error_code ec;
    // The path line and the whole remainder must both match. Otherwise nothing is changed, and the
    // script goes on to the next check.
    if (auto secure = assignedPath(script, "OrigFilePath"); secure && secure->second == kSecureFileTail) {
        const std::string& path = secure->first;
        // Existence is checked on the translated host path, while the descriptor is stored and the
        // messages are written with the Windows path as the script gave it.
        if (!fs::exists(WinPath::toHost(path), ec))
            return error("Get-Acl", "Cannot find path '" + path + "' because it does not exist.");
        // The descriptor is replaced whole instead of merged with the old one, just as the script
        // removes every existing rule before it adds the one for SYSTEM.
        FileSecurity::set(path, {"NT AUTHORITY\\SYSTEM", false, {"SYSTEM:FullControl:Allow"}});
        return StandinResult{0, "processed file: " + path + "\r\nSuccessfully processed 1 files; Failed processing 0 files\r\n", ""};
    }
    if (auto restore = assignedPath(script, "FilePath"); restore && restore->second == kRestoreTail) {
        const std::string& path = restore->first;
        if (!fs::exists(WinPath::toHost(path), ec))
            return StandinResult{1, "", "File does not exist: " + path + "\r\n"};
        // Starts from the stored descriptor, or a default one if the file has none, and changes
        // only the owner and the inheritance. Entries already there stay, since the script turns
        // inheritance on without removing rules.
        auto descriptor = FileSecurity::get(path).value_or(FileSecurity::Descriptor{});
        descriptor.owner = "BUILTIN\\Administrators";
        descriptor.inherits = true;
        FileSecurity::set(path, descriptor);
        return StandinResult{0, "Successfully restored default permissions for " + path + "\r\n", ""};
    }
    return std::nullopt;
}

// The property appears twice, in the message and in the error id. For "Name" and "Get-NetAdapter"
// the last line ends with "CmdletizationQuery_NotFound_Name,Get-NetAdapter".
StandinResult notFound(const std::string& cmdlet, const std::string& objects, const std::string& property, const std::string& value)
{
    StandinResult missing = error(cmdlet, "No " + objects + " objects found with property '" + property + "' equal to '" + value + "'.  Verify the value of the property and retry.");
    missing.stderrText += "    + CategoryInfo          : ObjectNotFound: (" + value + ":String) [" + cmdlet + "], CimJobException\r\n"
                                                                                                              "    + FullyQualifiedErrorId : CmdletizationQuery_NotFound_" +
        property + "," + cmdlet + "\r\n";
    return missing;
}

// Changes the present interface of that alias (case ignored); false when
// there is none.
bool changeInterface(const std::string& alias, const std::function<void(NetInterface&)>& change)
{
    // The lambda returns nothing to the transaction, so the outcome is carried out through this
    // captured flag.
    bool found = false;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        for (NetInterface interface : NetState::interfaces(tx)) {
            if (interface.hidden || lower(interface.alias) != lower(alias))
                continue;
            // The callback edits a copy inside the open transaction, and the next call stores it.
            // Callers only need to set fields on the reference they get.
            change(interface);
            NetState::updateInterface(tx, interface);
            found = true;
            return;
        }
    });
    return found;
}

// "Set-DNSClient -InterfaceAlias 'A' -ConnectionSpecificSuffix 'S'": the
// adapter's connection-specific suffix.
StandinResult setDnsClientSuffix(const Stage& stage)
{
    auto given = parameters(stage, {"interfacealias", "connectionspecificsuffix"});
    if (!given || given->size() != 2 || (*given)[0].first == (*given)[1].first)
        return StandinCommand::unrecognised();
    std::string alias;
    std::string suffix;
    for (const auto& [key, value] : *given)
        (key == "interfacealias" ? alias : suffix) = value;
    // The suffix is stored as given without any check of its form, so an empty quoted one clears
    // the old suffix.
    if (changeInterface(alias, [&](NetInterface& interface) { interface.dnsSuffix = suffix; }))
        return StandinResult{};
    return notFound("Set-DnsClient", "MSFT_DNSClient", "InterfaceAlias", alias);
}

// "Get-NetAdapter -Name 'A' | Set-DNSClient -RegisterThisConnectionsAddress
// $True|$False": whether the adapter registers its address in DNS.
StandinResult setDnsClientRegistration(const Stage& get, const Stage& set)
{
    auto name = parameters(get, {"name"});
    auto registration = parameters(set, {"registerthisconnectionsaddress"});
    if (!name || name->size() != 1 || !registration || registration->size() != 1)
        return StandinCommand::unrecognised();
    const std::string value = (*registration)[0].second;
    // A bare $True arrives from words() in lower case, so an exact comparison is enough. Other
    // values, such as 1, are refused instead of being read as false.
    if (value != "$true" && value != "$false")
        return StandinCommand::unrecognised();
    const std::string alias = (*name)[0].second;
    if (changeInterface(alias, [&](NetInterface& interface) { interface.registerInDns = value == "$true"; }))
        return StandinResult{};
    // The error names Get-NetAdapter, not Set-DNSClient, because in this pipeline it is the first
    // stage that looks for the adapter.
    return notFound("Get-NetAdapter", "MSFT_NetAdapter", "Name", alias);
}

// "Get-SmbClientConfiguration | Select -expand EnableMultiChannel".
StandinResult getSmbMultichannel(const Stage& select)
{
    // Exactly these three words are accepted. Other spellings of the parameter are refused,
    // although PowerShell itself knows some.
    if (select.size() != 3 || !is(select[1], "-expand") || !is(select[2], "EnableMultiChannel"))
        return StandinCommand::unrecognised();
    return StandinResult{0, NetState::smbMultichannel() ? "True\r\n" : "False\r\n", ""};
}

// "Set-SmbClientConfiguration -Force -EnableMultiChannel $True|$False".
StandinResult setSmbMultichannel(const Stage& stage)
{
    bool force = false;
    // The optional keeps "not given" apart from $False; a plain bool would let a call without the
    // parameter switch the setting off.
    std::optional<bool> enable;
    // parameters() reads strict pairs and cannot take the lone -Force, so the words are walked
    // here. Either order works, and a repeated switch falls through to the refusal.
    for (size_t i = 1; i < stage.size(); ++i) {
        if (is(stage[i], "-Force") && !force) {
            force = true;
        } else if (is(stage[i], "-EnableMultiChannel") && !enable && i + 1 < stage.size() &&
                   (is(stage[i + 1], "$true") || is(stage[i + 1], "$false"))) {
            enable = is(stage[i + 1], "$true");
            // Skips the value just used, so that the next round starts at a switch again.
            ++i;
        } else {
            return StandinCommand::unrecognised();
        }
    }
    // Without -Force the cmdlet asks for confirmation, which a hidden run
    // cannot give.
    if (!force || !enable)
        return StandinCommand::unrecognised();
    NetState::setSmbMultichannel(*enable);
    return StandinResult{};
}

// "(Get-SmbClientConfiguration).EnableMultiChannel" and the server form,
// the read the agent's SMB manager runs.
std::optional<StandinResult> smbConfigurationRead(const std::string& script)
{
    // These reads contain parentheses, which words() refuses, so the whole text is compared before
    // it is split. Letter case and blanks must match exactly.
    if (script == "(Get-SmbClientConfiguration).EnableMultiChannel")
        return StandinResult{0, NetState::smbMultichannel() ? "True\r\n" : "False\r\n", ""};
    if (script == "(Get-SmbServerConfiguration).EnableMultiChannel")
        return StandinResult{0, NetState::smbServerMultichannel() ? "True\r\n" : "False\r\n", ""};
    return std::nullopt;
}

// "Set-SmbServerConfiguration -EnableMultiChannel $True|$False -Force".
StandinResult setSmbServerMultichannel(const Stage& stage)
{
    bool force = false;
    std::optional<bool> enable;
    // Reads its words by the same rules as setSmbMultichannel(), but the result goes to the server
    // setting, which is held apart from the client's.
    for (size_t i = 1; i < stage.size(); ++i) {
        if (is(stage[i], "-Force") && !force) {
            force = true;
        } else if (is(stage[i], "-EnableMultiChannel") && !enable && i + 1 < stage.size() &&
                   (is(stage[i + 1], "$true") || is(stage[i + 1], "$false"))) {
            enable = is(stage[i + 1], "$true");
            ++i;
        } else {
            return StandinCommand::unrecognised();
        }
    }
    if (!force || !enable)
        return StandinCommand::unrecognised();
    NetState::setSmbServerMultichannel(*enable);
    return StandinResult{};
}

// Text that already fills the width is returned uncut, so a long value pushes the columns after it
// to the right and loses nothing.
std::string padRight(std::string text, size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

std::string padLeft(const std::string& text, size_t width)
{
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// "Get-DnsClientServerAddress" without parameters: the DNS servers of every
// present interface, one row per address family, as PowerShell's table
// prints them (a blank line before and two after).
StandinResult getDnsClientServerAddress(const Stage& stage)
{
    if (stage.size() != 1)
        return StandinCommand::unrecognised();
    // The interfaces are copied out so that the table can be laid out after the transaction has
    // ended.
    std::vector<NetInterface> present;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        for (const NetInterface& interface : NetState::interfaces(tx)) {
            if (!interface.hidden)
                present.push_back(interface);
        }
    });
    // The first column fits its heading (14 characters) or the longest alias, plus one blank. If
    // "Ethernet" is the longest alias the width is 15; an alias of 20 characters makes it 21.
    size_t aliasWidth = std::string("InterfaceAlias").size();
    for (const NetInterface& interface : present)
        aliasWidth = std::max(aliasWidth, interface.alias.size());
    aliasWidth += 1;
    std::string out = "\r\n" + padRight("InterfaceAlias", aliasWidth) + "Interface Address ServerAddresses\r\n" +
        padRight("", aliasWidth) + "Index     Family\r\n" + padRight("--------------", aliasWidth) +
        "--------- ------- ---------------\r\n";
    for (const NetInterface& interface : present) {
        // Each interface gets its IPv4 row first and then its IPv6 row, and a family without
        // servers is still printed, with empty braces.
        for (const bool ipv6 : {false, true}) {
            std::string servers;
            for (const NetAddress& server : interface.dnsServers) {
                if (server.isIpv6() == ipv6)
                    servers += (servers.empty() ? "" : ", ") + server.address;
            }
            // The widths follow the heading: 9 for "Interface", a blank, then 8 for "Address" and
            // its blank. Index 12 is printed as seven blanks and "12".
            out += padRight(interface.alias, aliasWidth) + padLeft(std::to_string(interface.index), 9) + " " +
                padRight(ipv6 ? "IPv6" : "IPv4", 8) + "{" + servers + "}\r\n";
        }
    }
    out += "\r\n\r\n";
    return StandinResult{0, out, ""};
}

// "Set-VpnConnectionIPsecConfiguration -ConnectionName 'N' -AuthenticationTransformConstants A
// -CipherTransformConstants C -EncryptionMethod E -IntegrityCheckMethod I -PfsGroup P -DHGroup D
// -Force": the IPsec parameters of a phone-book entry, recorded on it.
StandinResult setVpnIpsecConfiguration(const Stage& stage)
{
    // This list is both the set of allowed names and the order in which the values are recorded,
    // so the recorded text does not depend on the order typed.
    static const std::vector<std::string> names = {"connectionname", "authenticationtransformconstants",
                                                   "ciphertransformconstants", "encryptionmethod",
                                                   "integritycheckmethod", "pfsgroup", "dhgroup"};
    // Without -Force the cmdlet asks for confirmation, which a hidden run cannot give.
    if (stage.size() < 2 || !is(stage.back(), "-Force"))
        return StandinCommand::unrecognised();
    auto given = parameters(Stage(stage.begin(), stage.end() - 1), names);
    if (!given || given->size() != names.size())
        return StandinCommand::unrecognised();
    std::string entry;
    std::string recorded;
    // As many pairs as names, with every name found, means that each was given exactly once. The
    // connection name selects the entry; the others are joined with blanks as name=value, for
    // example "pfsgroup=X dhgroup=Y" at the end.
    for (const std::string& name : names) {
        auto found = std::find_if(given->begin(), given->end(), [&](const auto& pair) { return pair.first == name; });
        if (found == given->end())
            return StandinCommand::unrecognised();
        if (name == "connectionname")
            entry = found->second;
        else
            recorded += (recorded.empty() ? "" : " ") + name + "=" + found->second;
    }
    if (!Ras::setIpsecConfiguration(entry, recorded))
        return error("Set-VpnConnectionIPsecConfiguration",
                     "VPN connection " + entry + " cannot be found.");
    return StandinResult{};
}

// "New-NetRoute -DestinationPrefix 'P' -AddressFamily IPv4 -InterfaceAlias 'A'
// -RouteMetric M -PolicyStore ActiveStore": an on-link route of the interface.
StandinResult newNetRoute(const Stage& stage)
{
    auto given = parameters(stage, {"destinationprefix", "addressfamily", "interfacealias", "routemetric", "policystore"});
    if (!given || given->size() != 5)
        return StandinCommand::unrecognised();
    // The map keeps one value per name, so five pairs with a repeated name give fewer than five
    // entries and are refused. With all five present, the lookups by name below find real values.
    std::map<std::string, std::string> values(given->begin(), given->end());
    if (values.size() != 5 || lower(values["addressfamily"]) != "ipv4" || lower(values["policystore"]) != "activestore")
        return StandinCommand::unrecognised();
    const std::string prefix = values["destinationprefix"];
    const size_t slash = prefix.find('/');
    NetRoute route;
    try {
        if (slash == std::string::npos)
            return StandinCommand::unrecognised();
        route.destination = prefix.substr(0, slash);
        route.prefixLength = static_cast<uint32_t>(std::stoul(prefix.substr(slash + 1)));
        route.metric = static_cast<uint32_t>(std::stoul(values["routemetric"]));
    } catch (const std::exception&) {
        return StandinCommand::unrecognised();
    }
    // The unspecified address as next hop marks a route without a gateway, whose targets are
    // reached directly on the interface.
    route.nextHop = "0.0.0.0";
    bool found = false;
    HostState::of(NetState::kTables).transaction([&](HostState::Tx& tx) {
        for (const NetInterface& interface : NetState::interfaces(tx)) {
            if (interface.hidden || lower(interface.alias) != lower(values["interfacealias"]))
                continue;
            // The route refers to its interface by index, so the alias is resolved in the same
            // transaction that inserts the route and counts the change.
            route.ifIndex = interface.index;
            NetState::insertRoute(tx, route);
            NetState::bumpChanges(tx);
            found = true;
            return;
        }
    });
    if (!found)
        return notFound("New-NetRoute", "MSFT_NetIPInterface", "InterfaceAlias", values["interfacealias"]);
    return StandinResult{};
}

// The script text after powershell's own options.
std::optional<std::string> script(const StandinInvocation& run)
{
    // Steps over the known options until -Command or the first word that is not one of them, which
    // begins the script.
    size_t i = 0;
    while (i < run.args.size()) {
        std::string option = lower(run.args[i]);
        if (option == "-noninteractive" || option == "-noprofile") {
            ++i;
        } else if (option == "-executionpolicy" && i + 1 < run.args.size()) {
            // This option carries a value, which must be skipped too or it would be taken for the
            // start of the script.
            i += 2;
        } else if (option == "-command") {
            // One argument holds the script whole; several are joined as typed.
            if (i + 2 == run.args.size())
                return run.args[i + 1];
            return StandinCommand::rest(run.commandLine, i + 2);
        } else {
            break;
        }
    }
    // Only options were given, so there is no script to run.
    if (i == run.args.size())
        return std::nullopt;
    // The arguments leave out the program name but the words of the command line include it, so
    // argument i is word i + 1. After -Command the script starts one argument later, hence i + 2
    // above.
    return StandinCommand::rest(run.commandLine, i + 1);
}

// Whole-script checks come first because those scripts hold variables, parentheses and line breaks
// that words() would refuse. Each check returns an empty optional when the script is not its own,
// which lets the next one try.
StandinResult powershell(const StandinInvocation& run)
{
    auto text = script(run);
    if (text) {
        if (auto done = filePermissions(asUtf8(*text)))
            return *done;
        if (auto done = smbConfigurationRead(asUtf8(*text)))
            return *done;
        if (auto done = dnsServerScript(asUtf8(*text)))
            return *done;
    }
    // The text is converted before splitting because quoteAt() looks for UTF-8 quotes and adapter
    // names are compared with UTF-8 state.
    auto all = text ? words(asUtf8(*text)) : std::nullopt;
    if (!all || all->empty())
        return StandinCommand::unrecognised();
    std::vector<Stage> stages = pipeline(*all);
    // Everything below reads the first word of a stage without checking, so empty stages, as from
    // a leading or doubled bar, must be turned away here.
    for (const auto& stage : stages) {
        if (stage.empty())
            return StandinCommand::unrecognised();
    }
    if (stages.size() == 1 && is(stages[0][0], "Get-Command"))
        return getCommand(stages[0]);
    if (stages.size() == 1 && (is(stages[0][0], "Enable-NetAdapterBinding") || is(stages[0][0], "Disable-NetAdapterBinding")))
        return adapterBinding(stages[0], is(stages[0][0], "Enable-NetAdapterBinding"));
    if (stages.size() == 1 && is(stages[0][0], "Compress-Archive"))
        return compressArchive(stages[0]);
    if (stages.size() == 1 && is(stages[0][0], "Set-DNSClient"))
        return setDnsClientSuffix(stages[0]);
    // Set-DNSClient has two forms told apart by the number of stages: alone it sets the suffix,
    // and after Get-NetAdapter it sets the DNS registration.
    if (stages.size() == 2 && is(stages[0][0], "Get-NetAdapter") && is(stages[1][0], "Set-DNSClient"))
        return setDnsClientRegistration(stages[0], stages[1]);
    // The first stage is not passed on to the handler, so its lack of parameters has to be checked
    // here.
    if (stages.size() == 2 && is(stages[0][0], "Get-SmbClientConfiguration") && stages[0].size() == 1 && is(stages[1][0], "Select"))
        return getSmbMultichannel(stages[1]);
    if (stages.size() == 1 && is(stages[0][0], "Set-SmbClientConfiguration"))
        return setSmbMultichannel(stages[0]);
    if (stages.size() == 1 && is(stages[0][0], "Set-SmbServerConfiguration"))
        return setSmbServerMultichannel(stages[0]);
    if (stages.size() == 1 && is(stages[0][0], "Get-DnsClientServerAddress"))
        return getDnsClientServerAddress(stages[0]);
    if (stages.size() == 2 && is(stages[0][0], "Get-Service") && is(stages[1][0], "Restart-Service"))
        return restartService(stages[0], stages[1]);
    if (auto done = dnsServerCmdlet(stages))
        return *done;
    if (stages.size() == 1 && is(stages[0][0], "Set-VpnConnectionIPsecConfiguration"))
        return setVpnIpsecConfiguration(stages[0]);
    if (stages.size() == 1 && is(stages[0][0], "New-NetRoute"))
        return newNetRoute(stages[0]);
    return StandinCommand::unrecognised();
}

// The handler is local to this unit and is used nowhere else, so this object is what connects it
// to the command name.
StandinCommand command("powershell", powershell);

} // namespace
