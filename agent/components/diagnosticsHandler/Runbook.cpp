/*
 * Collects diagnostics on request and delivers them as one archive. Start registers the object and
 * serves requests on a thread of its own; a request arrives in CollectLogs, which asks for the
 * Elastic diagnostics, clears the old report, lets performRunbook append command output to it and
 * then has collectAndZipLogs pack the log folder. The order matters, because whatever is to be
 * delivered must be in that folder before it is packed. Failures before the packing are logged and
 * passed over, so a partial report still reaches the user.
 */
#include "agent/components/diagnosticsHandler/Runbook.h"

#include <charconv>
#include <filesystem>
#include <limits>

#include "agent/file/Files.h"
#include "agent/file/PrivateTemp.h"
#include "agent/file/Zip.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"
#include "agent/settings/Settings.h"
#include "agent/sys/Commands.h"
#include "agent/sys/Services.h"
#include "platform/host/WinPath.h"

namespace kyv::agent::diagnosticsHandler {

namespace {

const std::string kLF = "\n";

// Adds a backslash without looking at the folder's end, so folders are passed without a trailing
// one.
std::string join(const std::string& folder, const std::string& name)
{
    return folder + "\\" + name;
}

// PowerShell takes everything after -Command as script text and joins the pieces with spaces. That
// is why -Command must stay last here and why callers may split one expression over several
// arguments.
std::vector<std::string> powerShell(std::vector<std::string> arguments)
{
    std::vector<std::string> command{"powershell.exe", "-NonInteractive", "-Command"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::string listText(const std::vector<std::string>& items)
{
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? " " : "") + items[i];
    return text + "]";
}

// The two computed columns test bits of productState. With 0x41010, the mask 0x1000 leaves 0x1000,
// so Enabled is True; the mask 0x11 leaves 0x10, which is not 0, so Up-to-date is False.
const char* kAntivirusQuery =
    "Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntivirusProduct | ft -Property "
    "@{Name='Name';Expression={$PSItem.displayName}}, "
    "@{Name='Enabled';Expression={($PSItem.productState -band 0x1000) -eq 0x1000}}, "
    "@{Name='Up-to-date';Expression={($PSItem.productState -band 0x11) -eq 0}}";
const char* kFirewallProfileQuery = "Get-NetFirewallProfile | ft -Property Name, Enabled";
const char* kAdapterQuery = "\"Get-NetAdapter -IncludeHidden | ft -Property InterfaceGuid, Name, InterfaceDescription, "
                            "ifIndex, MacAddress, Status, MediaType\"";

} // namespace

// The report file sits in the log folder because that folder is what gets packed; a report written
// elsewhere would be missing from the archive.
Runbook::Runbook(std::shared_ptr<parceler::Parceler> handler, std::shared_ptr<parceler::Parceler> req)
    : handler(std::move(handler)), req(std::move(req)),
      runbookFilePath(join(globalconsts::kLogFolder, "diagnosticOutput.txt"))
{
}

// The serving thread uses this object, so it is joined before the members go. Destruction blocks
// until Serve returns.
Runbook::~Runbook()
{
    if (serving_.joinable()) serving_.join();
}

Error Runbook::Start(const ContextPtr& ctx)
{
    // Registration comes before the thread: if it fails, no thread exists, stopped is not fired
    // and the destructor has nothing to join.
    if (Error err = handler->RegisterCollectLogs(this))
        return Error::make("failed to register collect logs handler: " + err.text(), err);
    serving_ = logger::go("Runbook serve", [this, ctx] {
        handler->Serve(ctx, 1);
        stopped->fire();
    });
    return {};
}

typedefs::CollectLogsResult Runbook::CollectLogs(const ContextPtr& ctx, const std::string& desktopPath)
{
    // Asked for first, so that the files can be in the log folder when it is packed. A failure
    // costs only this part of the archive.
    if (Error err = req->CollectElasticLogs(ctx)) logger::warn("failed to collect elastic logs", {{"err", err}});
    logger::info("CollectLogs: desktop path is", {{"desktopPath", desktopPath}});

    // Output is only ever appended, so a leftover report would run into the new one. If the file
    // cannot be removed it is emptied instead; if that fails too, the new text follows the old.
    if (Error err = file::Files::RemoveAndCheck(runbookFilePath)) {
        logger::warn("CollectLogs: failed to remove old runbook file", {{"err", err}});
        if (Error truncated = file::Files::Save(runbookFilePath, ""))
            logger::warn("CollectLogs: also failed to truncate runbook file", {{"err", truncated}});
    }

    performRunbook();

    ZipResult zipped = collectAndZipLogs(desktopPath);
    // An error with an empty path means there is nothing to hand over. An error with a path means
    // the archive exists but did not reach the desktop; the caller then gets that path and no
    // error, and the problem is only logged.
    if (zipped.err && zipped.path.empty()) {
        logger::error("CollectLogs: failed to collectAndZipLogs", {{"err", zipped.err}});
        return {{}, {}, zipped.err};
    }
    if (zipped.err)
        logger::warn("CollectLogs: collectAndZipLogs gathered logs but there was an issue", {{"err", zipped.err}});
    return {desktopPath, zipped.path, {}};
}

void Runbook::append(const std::string& text) const
{
    // A lost header only makes the report harder to read; the run goes on.
    (void)file::Files::AppendToFile(runbookFilePath, text);
}

// A failed command leaves just its heading in the report, and the reason goes to the log. Errors
// are not returned, so the commands after it still run.
void Runbook::runDiagnosticCommandAndLog(const std::vector<std::string>& command) const
{
    auto out = sys::Commands::RunCommandTimeout(command, commandLimit);
    if (out.err) {
        logger::error("runDiagnosticCommandAndLog: shell command failed",
                      {{"command", listText(command)}, {"error", Error::annotated(out.err.text())}});
        return;
    }
    // The two streams are captured apart, so error text follows all normal output instead of
    // appearing where it arose.
    append(out.stdOut);
    append(out.stdErr);
}

// The core and the watchdog run from the folders their services name, which
// an update moves; the program there is the one whose version counts.
void Runbook::runServiceVersion(const std::string& serviceName) const
{
    auto program = sys::Services::ProgramOf(serviceName);
    if (program.err) {
        logger::error("runServiceVersion: no program for the service",
                      {{"service", serviceName}, {"error", Error::annotated(program.err.text())}});
        return;
    }
    runDiagnosticCommandAndLog({program.value, "--version"});
}

// Compares the names as numbers, not as text: with folders "9", "12" and "old" and a file "30",
// the result is 12. The search starts at 0, so a folder named "0" or "-5" cannot win.
std::int32_t Runbook::updaterFolderNumber(const std::string& updaterFolder)
{
    std::int32_t highest = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(platform::WinPath::toHost(updaterFolder), ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_directory(typeError)) continue;
        // Only a plain decimal name counts: "old" or "99999999999" is not a version folder.
        const std::string name = it->path().filename().string();
        std::int32_t number = 0;
        // Both checks are needed: ec catches a name without leading digits or a number too large
        // for 32 bits, and ptr catches trailing text, as in "12old", which parses as 12 but stops
        // at the "o".
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), number);
        if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size()) continue;
        if (number > highest) highest = number;
    }
    // A listing that broke off may have missed the highest folder, so a number found until then is
    // dropped and the caller sees 0.
    return ec ? 0 : highest;
}

// Each heading is appended before its command runs, and that order alone ties output to heading.
// At most sixteen commands run one after another, so with the 60 second limit the worst case is
// about sixteen minutes.
void Runbook::performRunbook() const
{
    const std::string program = globalconsts::kProgramFolder;
    const std::string current = join(program, "Current");

    append("General Agent Information" + kLF + kLF);
    append("Core Version:");
    runServiceVersion(kCoreService);

    append("Updater Version:");
    const std::string updaterFolder = join(program, "Updater");
    // With 0 there is no updater to ask, and the heading stays without a version.
    if (const std::int32_t number = updaterFolderNumber(updaterFolder); number > 0)
        runDiagnosticCommandAndLog({join(join(updaterFolder, std::to_string(number)), "kyvupdater.exe"), "--version"});

    append("WatchDog Version:");
    runServiceVersion(kWatchdogService);

    append("GUI Version:");
    // Reads the version from the file's properties without starting the program. The single quotes
    // keep a path with spaces in one piece.
    runDiagnosticCommandAndLog(
        powerShell({"(Get-Item", "-Path", "'" + join(current, "kyvconnect.exe") + "').VersionInfo.ProductVersion"}));

    append(kLF + kLF + "General System Information" + kLF + kLF);
    runDiagnosticCommandAndLog(powerShell({"Get-ComputerInfo"}));

    append(kLF + kLF + "Firewall and Protection" + kLF + kLF);
    append(kLF + "Antivirus Products Status:" + kLF);
    runDiagnosticCommandAndLog(powerShell({kAntivirusQuery}));
    append(kLF + "Firewall Status:" + kLF);
    runDiagnosticCommandAndLog(powerShell({kFirewallProfileQuery}));
    append(kLF + "Firewall Rules:" + kLF);
    runDiagnosticCommandAndLog(powerShell({"Get-NetFirewallRule"}));

    append(kLF + kLF + "NSLookup Testing" + kLF + kLF);
    for (const std::string& host : {settings::Settings::RunbookLookupHost(), settings::Settings::RunbookProductLookupHost()}) {
        append(kLF + host + " NSLookup:" + kLF);
        runDiagnosticCommandAndLog({"nslookup", host});
    }

    append(kLF + kLF + "Network Interfaces and Information" + kLF + kLF);
    append(kLF + "IP Configuration:" + kLF);
    runDiagnosticCommandAndLog({"ipconfig", "/all"});
    append(kLF + "Network Adapters:" + kLF);
    runDiagnosticCommandAndLog(powerShell({kAdapterQuery}));

    append(kLF + kLF + "Network Connectivity Testing" + kLF + kLF);
    append(kLF + "Ping check 8.8.8.8:" + kLF);
    // Without -t, ping on Windows stops by itself after four requests, so it does not have to run
    // into the time limit.
    runDiagnosticCommandAndLog({"ping", "8.8.8.8"});
    append(kLF + "Ping check 1.1.1.1:" + kLF);
    runDiagnosticCommandAndLog({"ping", "1.1.1.1"});

    append(kLF + kLF + "Routing Information" + kLF + kLF);
    append(kLF + "Route information:" + kLF);
    runDiagnosticCommandAndLog({"route", "print"});

    append(kLF + kLF + "Processes Information" + kLF + kLF);
    runDiagnosticCommandAndLog(powerShell({"Get-Process", "-IncludeUserName"}));
}

// The result has three forms: an empty path with an error when there is no archive to offer, the
// temporary path with an error when only the delivery failed, and the desktop path without an
// error on success.
Runbook::ZipResult Runbook::collectAndZipLogs(const std::string& desktopPath) const
{
    // A unique, exclusively made file in the service's own folder: a fixed
    // name in a shared folder could be planted or read by another account.
    auto temp = file::PrivateTemp::Create(globalconsts::kTempFolder, "kyvlogs", ".zip");
    // A failed creation is carried on as the archiving error, so one branch cleans up after both.
    // The path may then be empty, hence the check before removal.
    Error archived = temp.err;
    if (!archived) archived = file::Zip::ArchiveDir(globalconsts::kLogFolder, temp.value);
    if (archived) {
        if (!temp.value.empty()) (void)file::Files::RemoveAndCheck(temp.value);
        logger::warn("collectAndZipLogs: Failed to create zipped logs.", {{"err", archived}});
        return {{}, Error::make("collectAndZipLogs: Failed to create zipped logs. " + archived.text(), archived)};
    }

    const std::string destination = join(desktopPath, "kyvlogs.zip");
    // The desktop is the user's: a link planted under the archive's name is
    // left alone and nothing is delivered, so that the request fails
    // plainly instead of leaving an archive where the user cannot get it.
    if (auto planted = file::Files::IsLinkOrDevice(destination); planted.err || planted.value) {
        (void)file::Files::RemoveAndCheck(temp.value);
        // A check that fails is treated like a link that was found: the temporary archive is
        // removed in both cases, and only the message differs.
        Error err = planted.err ? Error::make("collectAndZipLogs: Cannot check " + destination + ": " + planted.err.text(), planted.err)
                                : Error::make("collectAndZipLogs: Refusing " + destination + ", a link or device is in its place");
        logger::error("collectAndZipLogs: Refused the archive's place.", {{"err", err}});
        return {{}, err};
    }
    // The temporary archive is deliberately not removed here, as its path is returned and it is
    // the only copy.
    if (Error err = file::Files::PlaceFile(temp.value, desktopPath, "kyvlogs.zip"))
        return {temp.value, Error::make("collectAndZipLogs: Failed to copy zip Archive. Error: " + err.text(), err)};

    // The archive is already on the desktop, so a leftover temporary file is worth a warning but
    // does not turn the request into a failure.
    if (Error err = file::Files::RemoveAndCheck(temp.value))
        logger::warn("collectAndZipLogs: Failed to delete source zip archive",
                     {{"error", err}, {"Source Archive Path", temp.value}});
    logger::info("collectAndZipLogs: Successfully generated and moved logs.", {{"Log path", destination}});
    return {destination, {}};
}

} // namespace kyv::agent::diagnosticsHandler
