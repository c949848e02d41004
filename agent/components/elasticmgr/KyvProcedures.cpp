/*
 * Carries out the KYV actions: installing Elastic from a downloaded archive, starting its
 * services, removing it and collecting its diagnostics. processKyvInstruction picks the procedure
 * by the action's command. An install runs in a fixed order, link check, archive with matching
 * hash, extraction, certificates, installer, securing of the programs, and ends at the first
 * failure; its progress is kept in three ActionOutput records. The KYV removal instead goes
 * through all its steps and gathers the errors. UninstallElasticAgent first lets the agent
 * uninstall itself and falls back to that removal. The installer and the agent's own uninstall run
 * through ElasticPrograms.
 */
#include "agent/components/elasticmgr/KyvProcedures.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "agent/components/elasticmgr/ElasticPrograms.h"
#include "agent/file/Files.h"
#include "agent/file/Zip.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/logger/Logger.h"
#include "agent/sys/Commands.h"
#include "agent/sys/PowerShell.h"
#include "agent/sys/Services.h"
#include "agent/sys/SystemInformation.h"
#include "platform/host/WinPath.h"

namespace kyv::agent::elasticmgr {

namespace fs = std::filesystem;

namespace {
// Stopped by the removal besides the two services.
const char* const kRemovalPrograms[] = {"filebeat.exe", "fleet-server.exe", "metricbeat.exe"};

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char holding a non-ASCII byte can have.
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string nilOr(const Error& err)
{
    return err ? err.text() : std::string("<nil>");
}

// Percent escapes decoded; empty when an escape is malformed.
std::optional<std::string> percentDecoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two hex digits must follow the percent sign, so "%4" at the end is malformed. Testing
        // them here also keeps std::stoi below from throwing.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        // Skips the two digits; the loop's own step passes the percent sign, so "%20" is consumed
        // as one space.
        i += 2;
    }
    return out;
}

struct Link {
    std::string path; // without query and fragment, still escaped
};

// Only https links are taken: whatever they name is about to run as SYSTEM.
Result<Link> parseLink(const std::string& link)
{
    // Spaces and control characters are refused before the link is split, so none of them can end
    // up in the host or the path.
    for (unsigned char c : link) {
        if (c <= 0x20 || c == 0x7F) return {{}, Error::make("parse \"" + link + "\": invalid character in URL")};
    }
    auto schemeEnd = link.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0)
        return {{}, Error::make("parse \"" + link + "\": invalid URI for request")};
    // Schemes are case-insensitive, hence the lowering: "HTTPS" is accepted as well.
    if (lower(link.substr(0, schemeEnd)) != "https")
        return {{}, Error::make("parse \"" + link + "\": the link is not https")};
    std::string rest = link.substr(schemeEnd + 3);
    // The host ends at the first slash, question mark or hash. From "host/a/pkg.zip?v=1" come the
    // host "host" and the path "/a/pkg.zip".
    auto pathStart = rest.find_first_of("/?#");
    std::string host = rest.substr(0, pathStart);
    if (host.empty()) return {{}, Error::make("parse \"" + link + "\": missing host")};
    Link out;
    // When a query or fragment follows the host directly, the path stays empty, and
    // archiveFileName then uses the fallback name.
    if (pathStart != std::string::npos && rest[pathStart] == '/') {
        auto pathEnd = rest.find_first_of("?#", pathStart);
        out.path = rest.substr(pathStart, pathEnd == std::string::npos ? std::string::npos : pathEnd - pathStart);
    }
    // The decoded text is thrown away; this is only a check that the escapes are well formed. The
    // path is returned escaped, because archiveFileName must split it before decoding.
    if (!percentDecoded(out.path)) return {{}, Error::make("parse \"" + link + "\": invalid URL escape")};
    return {out, {}};
}

// Windows' own separators: the platform's path join writes backslashes.
std::string windowsJoin(const std::string& folder, std::string name)
{
    std::replace(name.begin(), name.end(), '/', '\\');
    return folder + "\\" + name;
}

// What a refused extraction wrote before it stopped goes: each file, then
// the folders they left empty, up to the staging folder itself.
void removeExtraction(const std::vector<std::string>& written, const std::string& extraction)
{
    const fs::path staging = platform::WinPath::toHost(KyvProcedures::kStagingFolder);
    std::error_code ec;
    // Works from the list of written files, so anything else in the staging folder, such as the
    // archive, is left alone.
    for (const std::string& file : written) {
        const fs::path host = platform::WinPath::toHost(file);
        fs::remove(host, ec);
        // Climbs from the file towards the staging folder and stops there or at the root. For
        // staging\pkg\bin\x.dll it tries staging\pkg\bin, then staging\pkg.
        for (fs::path folder = host.parent_path(); folder != staging && folder.has_relative_path();
             folder = folder.parent_path()) {
            // std::mismatch reaches the end of staging only if staging is a leading part of
            // folder, compared name by name; a folder outside it is not removed.
            if (std::mismatch(staging.begin(), staging.end(), folder.begin(), folder.end()).first != staging.end())
                break;
            // fs::remove does not delete a folder that still has content, so the climb ends at the
            // first folder shared with other files.
            if (!fs::remove(folder, ec))
                break;
        }
    }
    // Clears what is left under the folder named after the archive. A failure is only logged,
    // because the caller already has the extraction error to report.
    if (Error err = file::Files::RemoveAndCheck(extraction))
        logger::error("processKyvInstallInstruction: failed to remove a refused extraction", {{"path", extraction}, {"err", err}});
}

// Used for comparing only: Windows file names ignore case and take both separators, so
// "Pkg/Setup.exe" and "pkg\setup.exe" must come out equal.
std::string normalised(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return lower(path);
}

// The installer must be a file of this extraction: relative, without "..",
// one of the files the archive wrote and no link.
Error checkInstaller(const std::string& command, const std::vector<std::string>& extracted, std::string& program)
{
    if (command.empty()) return Error::make("no installer command given");
    std::string rel = command;
    std::replace(rel.begin(), rel.end(), '/', '\\');
    // A leading separator would make the path absolute, and a colon would bring in a drive or a
    // named stream; neither can be a place below the staging folder.
    if (rel.front() == '\\' || rel.find(':') != std::string::npos)
        return Error::make("installer command " + command + " is not a path inside the extracted archive");
    // Looks at whole path parts, so "pkg\..\x.exe" is refused while a name such as "a..b.exe"
    // passes. The loop leaves at the last part, which has no separator after it.
    for (std::size_t start = 0; start <= rel.size();) {
        auto end = rel.find('\\', start);
        std::string part = rel.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") return Error::make("installer command " + command + " leaves the extracted archive");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // program is set before the remaining checks, so the caller may use it only when no error is
    // returned.
    program = windowsJoin(KyvProcedures::kStagingFolder, rel);
    const std::string wanted = normalised(program);
    // Being on disk is not enough: the file must be in the list that this extraction wrote, which
    // keeps out files left in the staging folder by something else.
    bool written = std::any_of(extracted.begin(), extracted.end(), [&](const std::string& f) { return normalised(f) == wanted; });
    if (!written) return Error::make("installer command " + command + " is not a file of the extracted archive");
    std::error_code ec;
    // symlink_status does not follow links, so a link is seen as a link and refused. If the status
    // cannot be read, the type is not that of a regular file and the command is refused too.
    if (!fs::is_regular_file(fs::symlink_status(platform::WinPath::toHost(program), ec)))
        return Error::make("installer command " + command + " is not a plain file");
    return {};
}

// Appends to one line of text, so "a" with error "x" followed by "b" with error "y" gives "a: x:
// b: y". An empty string means that nothing has failed so far.
void gather(std::string& gathered, const std::string& label, const Error& err)
{
    gathered = gathered.empty() ? label + ": " + err.text() : gathered + ": " + label + ": " + err.text();
}

// Recognised by the wording of the error alone. If that wording changes in the service code, a
// missing service becomes a failure of the removal.
bool serviceMissing(const Error& err)
{
    return err.text().find("service does not exist") != std::string::npos;
}

// Tied to the error wording of the process lookup in the same way; killProcesses depends on it to
// pass over programs that are not running.
bool processMissing(const Error& err)
{
    return err.text().find("could not find process within snapshot") != std::string::npos;
}
} // namespace

// The downloader is handed in so that the transfer can be replaced. Its result must be the path of
// a local file that downloadInstaller may copy and then delete.
KyvProcedures::KyvProcedures(Downloader download) : download_(std::move(download)) { }

std::string KyvProcedures::archiveFileName(const std::string& path)
{
    // The last path segment is cut off first and decoded afterwards, so an escaped slash cannot
    // start a new segment: "/dl/My%20App.zip" gives "My App.zip", while "/dl/x%2Fy.zip" decodes to
    // "x/y.zip" and is refused below.
    auto decoded = percentDecoded(path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1));
    if (!decoded) return kFallbackArchiveName;
    const std::string& name = *decoded;
    // The name becomes a file in the staging folder, so it must hold no character that Windows
    // forbids in names, no control character, and something before ".zip". The comparison needs
    // fixedArchiveExtLen to be the length of ".zip".
    bool plain = name.size() > fixedArchiveExtLen && lower(name.substr(name.size() - fixedArchiveExtLen)) == ".zip" &&
        name.back() != ' ' && name.find_first_of("<>:\"/\\|?*") == std::string::npos &&
        std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    return plain ? name : kFallbackArchiveName;
}

KyvOutputs KyvProcedures::processKyvInstruction(const ContextPtr& ctx, const ActionRequest& action) const
{
    // An install returns its own list of three records; the other commands give one record, which
    // is wrapped in a list here.
    if (action.command == "install") return processKyvInstallInstruction(ctx, action);
    if (action.command == "serviceStart") {
        auto out = processKyvStartService(action);
        return {{out.value}, out.err};
    }
    if (action.command == "uninstall") {
        auto out = processKyvUninstallInstruction(ctx, action);
        return {{out.value}, out.err};
    }
    // An unknown command still yields a record, with exit code -1 and equal start and end times,
    // besides the error.
    ActionOutput output;
    output.exitCode = -1;
    output.stepName = action.command;
    output.startedAt = ElasticPrograms::nowString();
    output.resolvedAt = output.startedAt;
    output.stdErr = "unknown KYV command " + action.command + ": ";
    return {{output}, Error::make("unknown command " + action.command)};
}

KyvOutputs KyvProcedures::processKyvInstallInstruction(const ContextPtr& ctx, const ActionRequest& action) const
{
    // The records are preInstall, install and postInstall, in that order. All three are returned
    // even after an early failure; a step that was not reached then has no start time.
    std::vector<ActionOutput> outputs(3);
    outputs[0].stepName = "preInstall";
    outputs[0].startedAt = ElasticPrograms::nowString();
    outputs[0].stdOut = "preInstall start";
    outputs[2].stepName = "postInstall";
    outputs[2].stdOut = "postInstall start";
    // Ends the step at index as failed and returns all records with the error. It replaces the
    // step's exit code and error output but leaves its standard output, so the progress texts
    // added so far show how far the step got.
    auto fail = [&](std::size_t index, const std::string& message, const Error& cause) {
        Error err = Error::make("processKyvInstallInstruction: " + message + ": " + cause.text(), cause);
        outputs[index].exitCode = -1;
        outputs[index].stdErr = err.text();
        outputs[index].resolvedAt = ElasticPrograms::nowString();
        logger::error(err.text());
        return KyvOutputs{outputs, err};
    };

    const std::string link = action.kyvArgument("downloadLink");
    auto parsed = parseLink(link);
    if (parsed.err) return fail(0, "error parsing download link:", parsed.err);
    const std::string archivePath = windowsJoin(kStagingFolder, archiveFileName(parsed.value.path));

    // Nothing is unpacked until the archive at archivePath matches the hash given in the action.
    if (Error err = acquireInstaller(ctx, link, action.kyvArgument("sha"), archivePath))
        return fail(0, "failed to acquire installer:", err);
    outputs[0].stdOut += ":installer acquired";

    // Cutting the extension gives the folder that belongs to the archive: staging\pkg.zip becomes
    // staging\pkg. An earlier extract there is removed first, so that old files do not mix with
    // the new ones.
    const std::string extraction = archivePath.substr(0, archivePath.size() - fixedArchiveExtLen);
    if (Error err = file::Files::RemoveAndCheck(extraction)) {
        Error prepared = Error::make("prepareInstallerExtractionDirectory: failed to remove old extract: " + err.text(), err);
        return fail(0, "failed to prepare extraction directory:", prepared);
    }
    std::vector<std::string> extracted;
    // The archive unpacks into the staging folder itself, not into the folder cleared above. The
    // list extracted serves twice: for cleaning up after a failure, and for checkInstaller to
    // prove that the installer came from this archive.
    if (Error err = file::Zip::ExtractZip(archivePath, kStagingFolder, &extracted)) {
        removeExtraction(extracted, extraction);
        return fail(0, "failed to extract installer", err);
    }
    outputs[0].stdOut += ":installer extracted";

    // The certificates must be in place before the installer runs, because installElastic passes
    // their paths on the command line.
    if (Error err = prepareCertificates(action.kyvArgument("fleetCA"), action.kyvArgument("serverCA")))
        return fail(0, "failed to prepare certificate", err);
    outputs[0].resolvedAt = ElasticPrograms::nowString();
    outputs[0].stdOut += ":preInstall done";

    auto installed = installElastic(ctx, action, extracted);
    // Stored before the error is tested, so that the installer's standard output and start time
    // are kept when fail then marks the step.
    outputs[1] = installed.value;
    if (installed.err) return fail(1, "failed to install elastic", installed.err);

    outputs[2].startedAt = ElasticPrograms::nowString();
    // This comes after the install because the programs it secures are at their installed paths
    // only then.
    if (Error err = secureElastic(ctx)) return fail(2, "failed to secure", err);
    outputs[2].stdOut += "Elasitc secured:postInstall done";
    outputs[2].resolvedAt = ElasticPrograms::nowString();
    return {outputs, {}};
}

Error KyvProcedures::acquireInstaller(const ContextPtr& ctx, const std::string& link, const std::string& hash,
                                      const std::string& archivePath) const
{
    // An archive from an earlier run is used again if its hash matches, which saves the download.
    // A missing or different file gives false and leads to the download; an error in checking ends
    // the attempt.
    auto good = checkFileAndHash(archivePath, hash);
    if (good.err) return Error::make("acquireInstaller: error checking installer " + good.err.text(), good.err);
    if (good.value) {
        logger::debug("acquireInstaller: good archive exists");
        return {};
    }
    if (Error err = downloadInstaller(ctx, link, archivePath))
        return Error::make("acquireInstaller: failed to download installer: " + err.text(), err);
    // The hash is taken again from the copied file in the staging folder, not from the temporary
    // download, so a damaged copy is caught as well.
    auto downloaded = checkFileAndHash(archivePath, hash);
    if (downloaded.err)
        return Error::make("acquireInstaller: error checking downloaded installer " + downloaded.err.text(), downloaded.err);
    if (!downloaded.value) return Error::make("acquireInstaller: downloaded archive does not hash to match");
    logger::debug("acquireInstaller: good archive downloaded and verified");
    return {};
}

Result<bool> KyvProcedures::checkFileAndHash(const std::string& path, const std::string& hash)
{
    auto exists = file::Files::Exists(path);
    if (exists.err) return {false, Error::make("checkFileAndHash: failed checking if installer exists " + exists.err.text(), exists.err)};
    // A missing file is an ordinary "no" without an error, which is what makes acquireInstaller go
    // on to the download.
    if (!exists.value) return {false, {}};
    if (hash.size() % 2 != 0 ||
        !std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        return {false, Error::make("checkFileAndHash: failed decoding hash " + hash + ": encoding/hex: invalid byte or odd length")};
    }
    // The hex text is turned into raw bytes to be compared with the digest: "a1ff" becomes the two
    // bytes 0xA1 and 0xFF. Upper and lower case digits therefore count as equal.
    std::string expected;
    for (std::size_t i = 0; i < hash.size(); i += 2)
        expected += static_cast<char>(std::stoi(hash.substr(i, 2), nullptr, 16));
    auto digest = file::Files::Hash(path);
    if (digest.err)
        return {false, Error::make("checkFileAndHash: failed calculating hash of archive " + path + ": " + digest.err.text(), digest.err)};
    // An empty hash passes the digit test above and decodes to nothing, so it is ruled out here
    // and matches no file.
    return {!expected.empty() && expected == digest.value, {}};
}

Error KyvProcedures::downloadInstaller(const ContextPtr& ctx, const std::string& link, const std::string& destination) const
{
    logger::debug("downloadInstaller: request download", {{"downloadLink", link}});
    auto staging = file::Files::Exists(kStagingFolder);
    // A failed existence check is handled like a missing folder: create_directories does no harm
    // to a folder that is already there, and its own error decides.
    if (staging.err || !staging.value) {
        std::error_code ec;
        fs::create_directories(platform::WinPath::toHost(kStagingFolder), ec);
        if (ec)
            return Error::make(std::string("downloadInstaller: failed to create destination ") + kStagingFolder + ": " + ec.message());
    }
    auto downloaded = download_(ctx, link);
    if (downloaded.err) return Error::make("downloadInstaller: download request failed: " + downloaded.err.text(), downloaded.err);
    const std::string temp = downloaded.value;
    // The downloader's success is not enough; the file it names must really exist before it is
    // copied.
    auto there = file::Files::Exists(temp);
    if (there.err || !there.value)
        return Error::make("downloadInstaller: download is not at destination: " + temp + ": " + nilOr(there.err));
    if (Error err = file::Files::CopyFile(temp, destination))
        return Error::make("downloadInstaller: failed to copy file to destination: " + destination + ": " + err.text(), err);
    // By now the installer is at its destination, so a temporary file that cannot be deleted is
    // logged and does not fail the download.
    if (Error err = file::Files::RemoveAndCheck(temp))
        logger::error("downloadInstaller: failed to cleanup temp file", {{"fn", temp}, {"err", err}});
    logger::debug("downloadInstaller: installer downloaded");
    return {};
}

// Both old files are removed before either new one is written, and the first failure stops the
// work. The install thus does not go on with a certificate left from an earlier one.
Error KyvProcedures::prepareCertificates(const std::string& fleetCA, const std::string& serverCA)
{
    if (Error err = file::Files::RemoveAndCheck(fleetCAFullPath))
        return Error::make("prepareCertificates: failed to cleanup old fleet certificate: " + err.text(), err);
    if (Error err = file::Files::RemoveAndCheck(fleetServerCAFullPath))
        return Error::make("prepareCertificates: failed to cleanup old fleet server certificate: " + err.text(), err);
    if (Error err = file::Files::Save(fleetCAFullPath, fleetCA))
        return Error::make("prepareCertificates: failed to fleet certificate: " + err.text(), err);
    if (Error err = file::Files::Save(fleetServerCAFullPath, serverCA))
        return Error::make("prepareCertificates: failed to fleet server certificate: " + err.text(), err);
    return {};
}

Result<ActionOutput> KyvProcedures::installElastic(const ContextPtr& ctx, const ActionRequest& action,
                                                   const std::vector<std::string>& extracted)
{
    ActionOutput output;
    output.stepName = "install";
    output.startedAt = ElasticPrograms::nowString();
    std::string program;
    // On refusal stdErr stays empty here; the install procedure puts the error text into the
    // record when it handles the returned error.
    if (Error err = checkInstaller(action.kyvArgument("command"), extracted, program)) {
        output.exitCode = -1;
        output.resolvedAt = ElasticPrograms::nowString();
        return {output, err};
    }
    // The fixed options come first and the action's own arguments follow. The two certificate
    // paths are the files that prepareCertificates has just written.
    std::vector<std::string> commandLine{program, "install",
                                         "--path.logs", globalconsts::kLogFolder,
                                         "--certificate-authorities", fleetCAFullPath,
                                         "--fleet-server-es-ca", fleetServerCAFullPath};
    commandLine.insert(commandLine.end(), action.commandLineArguments.begin(), action.commandLineArguments.end());
    Error err = ElasticPrograms::runStep(ctx, commandLine, output);
    output.resolvedAt = ElasticPrograms::nowString();
    return {output, err};
}

Error KyvProcedures::secureElastic(const ContextPtr& ctx)
{
    Error err;
    // The endpoint is secured only if securing the agent succeeded; the first failure is the one
    // reported.
    if (Error agent = sys::PowerShell::SecureFile(ctx, ElasticPrograms::elasticAgentFullPath)) {
        err = Error::make("secureElasticInstall: Failed securing Elastic Agent: " + agent.text(), agent);
    } else if (Error endpoint = sys::PowerShell::SecureFile(ctx, ElasticPrograms::elasticEndpointFullPath)) {
        err = Error::make("secureElasticInstall: Failed securing Elastic Endpoint: " + endpoint.text());
    }
    if (err) return Error::make("secureElastic: failed to secure elastic: " + err.text(), err);
    return {};
}

Result<ActionOutput> KyvProcedures::processKyvStartService(const ActionRequest& action)
{
    ActionOutput output;
    output.stepName = "serviceStart";
    output.startedAt = ElasticPrograms::nowString();
    // Fills the record and builds the result in one place, so each refusal carries exit code -1,
    // an end time and the same text as the error.
    auto fail = [&](const std::string& message, const std::string& cause) {
        Error err = Error::make("processKyvStartService: " + message + ": " + cause);
        output.exitCode = -1;
        output.stdErr = err.text();
        output.resolvedAt = ElasticPrograms::nowString();
        logger::error(err.text());
        return Result<ActionOutput>{output, err};
    };
    // Exactly one argument is taken, and it must be one of the two names below. It is mapped to a
    // fixed service name, so no other service can be started through this action.
    if (action.commandLineArguments.size() != 1) return fail("", "invalid command line arguments");
    const std::string& which = action.commandLineArguments[0];
    std::string service;
    std::string message;
    if (which == "elastic-agent") {
        service = ElasticPrograms::kAgentService;
        message = "failed to start elastic agent service";
    } else if (which == "elastic-endpoint") {
        service = ElasticPrograms::kEndpointService;
        message = "failed to start elastic endpoint service";
    } else {
        return fail("", "invalid service");
    }
    auto running = sys::Services::EnsureServiceIsRunning({service, false});
    // A service that is not running counts as a failure even without an error; the cause then
    // reads "<nil>".
    if (running.err || !running.value) return fail(message, nilOr(running.err));
    output.resolvedAt = ElasticPrograms::nowString();
    return {output, {}};
}

Error KyvProcedures::killProcesses()
{
    std::vector<std::string> records;
    bool first = true;
    for (const char* program : kRemovalPrograms) {
        // A failure does not end the loop: each program in the list is tried, and the real
        // failures are reported together at the end.
        Error err = sys::SystemInformation::KillProcess(program);
        // Nothing to end is what the removal wants.
        if (err && !processMissing(err))
            records.push_back((first ? "killProcesses: failed to kill " : "failed to kill ") + std::string(program) + ": " + err.text());
        first = false;
    }
    if (records.empty()) return {};
    std::string joined;
    for (const auto& record : records) joined += (joined.empty() ? "" : ": ") + record;
    return Error::make("killProcesses: failed to kill all: " + joined);
}

Result<ActionOutput> KyvProcedures::processKyvUninstallInstruction(const ContextPtr&, const ActionRequest&)
{
    // Neither the context nor the action is read, so arguments sent with an uninstall have no
    // effect. Each step below runs even if an earlier one failed, to remove as much as possible in
    // one go.
    ActionOutput output;
    output.stepName = "uninstall";
    output.startedAt = ElasticPrograms::nowString();
    std::string gathered;
    // A service that is not there is as stopped as the removal needs it.
    for (auto [service, label] : {std::pair{ElasticPrograms::kAgentService, "failed to stop elastic agent"},
                                  std::pair{ElasticPrograms::kEndpointService, "failed to stop elastic endpoint"}}) {
        // Services are stopped first, then the remaining processes are ended, and only then are
        // the files deleted, because Windows does not delete a program file while it is running.
        Error err = sys::Services::EnsureServiceIsStopped({service, false});
        if (err && !serviceMissing(err)) gather(gathered, label, err);
    }
    if (Error err = killProcesses()) gather(gathered, "", err);
    if (Error err = file::Files::RemoveAndCheck(ElasticPrograms::kInstallRoot))
        gather(gathered, "", Error::make("cleanupElasticFiles: failed to remove elastic install directory: " + err.text(), err));
    output.resolvedAt = ElasticPrograms::nowString();
    // One gathered error is enough to make the whole removal a failure, even if the other steps
    // worked.
    if (!gathered.empty()) {
        output.exitCode = -1;
        output.stdErr = gathered;
        Error err = Error::make("processKyvUninstallInstruction: failed: " + gathered);
        logger::error("processKyvUninstllInstruction: failed", {{"err", err}});
        return {output, err};
    }
    output.stdOut = "Uninstallation completed successfully";
    output.exitCode = 0;
    logger::debug("processKyvUninstallInstruction: success");
    return {output, {}};
}

KyvOutputs KyvProcedures::UninstallElasticAgent(const ContextPtr& ctx)
{
    ActionOutput output;
    output.stepName = "uninstall";
    output.startedAt = ElasticPrograms::nowString();

    auto present = file::Files::Exists(ElasticPrograms::elasticAgentFullPath);
    // If the existence check itself fails, the file is taken to be there and the restore is tried;
    // only a definite "no" gives the missing-file error.
    Error restored = present.err || present.value
        ? sys::PowerShell::RestoreFilePermissions(ctx, ElasticPrograms::elasticAgentFullPath)
        : Error::make(std::string("restoreFilePermissions: File does not exist: ") + ElasticPrograms::elasticAgentFullPath);
    if (restored) {
        logger::error("UninstallElasticAgent: Failed to elevate privileges (Only required for windows)", {{"error", restored}});
        output.stdErr += "\nWarning: Failed to elevate the permission: " + restored.text();
        // A missing program leaves nothing to remove; any other failure is one.
        if (!present.err && !present.value) return {{output}, {}};
        return {{output}, Error::make("UninstallElasticAgent: failed to restore the permissions: " + restored.text(), restored)};
    }

    ActionRequest uninstall;
    uninstall.command = "uninstall";
    // --force lets the agent uninstall without asking for confirmation, which nobody could answer
    // here.
    uninstall.commandLineArguments = {"--force"};
    auto direct = ElasticPrograms::processElasticInstruction(ctx, ElasticPrograms::elasticAgentFullPath, uninstall);
    // Replaces the record started above, so the start time and step name now come from the command
    // that was run.
    output = direct.value;
    if (!output.stdOut.empty()) logger::info("Output", {{"stdout", output.stdOut}});
    if (!output.stdErr.empty()) logger::error("Error", {{"stderr", output.stdErr}});
    if (direct.err) {
        logger::warn("Direct uninstallation failed, trying KYV method", {{"error", direct.err}});
        ActionRequest kyv;
        kyv.command = "uninstall";
        kyv.commandID = "uninstall-" + ElasticPrograms::nowString();
        kyv.type = "kyv";
        // The result of the fallback alone is returned; what the direct attempt printed remains
        // only in the log entries above.
        auto fallback = processKyvUninstallInstruction(ctx, kyv);
        return {{fallback.value}, fallback.err};
    }

    // The agent's own uninstall may leave files behind, so the install root is removed as well,
    // and a failure there makes the whole uninstall fail.
    if (Error err = file::Files::RemoveAndCheck(ElasticPrograms::kInstallRoot)) {
        logger::warn("UninstallElasticAgent: Failed to remove Elastic files", {{"error", err}});
        output.stdErr += "\nWarning: Failed to remove Elastic files: " + err.text();
        return {{output}, Error::make("UninstallElasticAgent: failed to remove Elastic files: " + err.text(), err)};
    }
    logger::info("UninstallElasticAgent: Successfully removed all Elastic Agent files");
    output.stdOut += "\nSuccessfully removed all Elastic Agent files";
    return {{output}, {}};
}

Result<std::string> KyvProcedures::ElasticAgentLogArchive(const ContextPtr& ctx)
{
    if (!ElasticPrograms::elasticAgentInstalled().value)
        return {{}, Error::make("ElasticAgentLogArchive: elastic-agent not installed")};
    auto out = sys::Commands::RunCommandContextTimeout(
        ctx, {ElasticPrograms::elasticAgentFullPath, "diagnostics", "-f", elasticAgentLogArchiveFullPath}, ElasticPrograms::kCommandLimit);
    if (out.err)
        return {out.stdOut, Error::make("ElasticAgentLogArchive: Failed to run diagnostics: " + out.err.text() + " stderr: " + out.stdErr + " stdout: " + out.stdOut, out.err)};
    // A run without an error is not taken as proof of an archive; the success text must be in the
    // output. The output is returned on failure too, for whoever reads the result.
    if (out.stdOut.find("Created diagnostics archive") == std::string::npos)
        return {out.stdOut,
                Error::make("ElasticAgentLogArchive: Failed to produce archive: stderr: " + out.stdErr + " stdout: " + out.stdOut)};
    return {out.stdOut, {}};
}

Error KyvProcedures::ElasticEndpointLogArchive(const ContextPtr& ctx)
{
    static const std::string kCreated = "Created endpoint diagnostics output located at ";
    if (!ElasticPrograms::elasticEndpointInstalled().value)
        return Error::make("ElasticEndpointLogArchive: elastic-endpoint not installed");
    auto out = sys::Commands::RunCommandContextTimeout(ctx, {ElasticPrograms::elasticEndpointFullPath, "diagnostics"},
                                                       ElasticPrograms::kCommandLimit);
    if (out.err)
        return Error::make("ElasticEndpointLogArchive: Failed to run diagnostics: " + out.err.text() + " stderr: " + out.stdErr +
                               " stdout: " + out.stdOut,
                           out.err);
    if (out.stdOut.find(kCreated) == std::string::npos)
        return Error::make("ElasticEndpointLogArchive: Failed to produce archive: stderr: " + out.stdErr + " stdout: " + out.stdOut);
    // Takes the archive path from the message. The fixed text at the start is erased, then all
    // after the last ".zip" is cut, which drops the line end: the message followed by
    // "C:\x\d.zip\r\n" leaves "C:\x\d.zip".
    std::string path = out.stdOut;
    if (path.compare(0, kCreated.size(), kCreated) == 0) path.erase(0, kCreated.size());
    if (auto zip = path.rfind(".zip"); zip != std::string::npos) path.resize(zip + 4);
    Error err = file::Files::CopyFile(path, elasticEndpointLogArchiveFullPath);
    // The original is removed only after a successful copy, so a failed copy does not lose the
    // archive. Either failure is returned under the same message.
    if (!err) err = file::Files::RemoveAndCheck(path);
    if (err) return Error::make("ElasticEndpointLogArchive: failed to copy archive to log files directory: " + err.text(), err);
    return {};
}

Error KyvProcedures::CollectElasticLogs(const ContextPtr& ctx)
{
    // Both archives are attempted whatever happens to the first. The details go to the log, and
    // the returned error says only that not all logs were collected.
    auto agent = ElasticAgentLogArchive(ctx);
    if (agent.err) logger::error("CollectElasticLogs: failed to collect Elastic Agent log archive.", {{"err", agent.err}});
    Error endpoint = ElasticEndpointLogArchive(ctx);
    if (endpoint) logger::error("CollectElasticLogs: failed to collect Elastic Endpoint log archive.", {{"err", endpoint}});
    if (agent.err || endpoint) return Error::make("CollectElasticLogs: failed to collect all logs");
    return {};
}

} // namespace kyv::agent::elasticmgr
