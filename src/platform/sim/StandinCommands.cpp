#include "platform/sim/StandinCommands.h"

#include "platform/host/HostState.h"
#include "platform/sim/SimInstall.h"
#include "platform/host/WinPath.h"

#include <cstdlib>
#include <fnmatch.h>

namespace kyv::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS standin_scripts(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    pattern TEXT NOT NULL,
    stdout TEXT NOT NULL,
    stderr TEXT NOT NULL,
    exit_code INTEGER NOT NULL,
    hang INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS standin_journal(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    program TEXT NOT NULL,
    command_line TEXT NOT NULL,
    exit_code INTEGER NOT NULL,
    stdout TEXT NOT NULL,
    stderr TEXT NOT NULL);
)";

constexpr HostState::Tables kTables{"standin", kSchema};

} // namespace

const std::vector<std::string>& StandinCommands::names()
{
    // Without ".exe": install adds the suffix when it makes the links.
    static const std::vector<std::string> all{"sc", "taskkill", "powershell", "netsh", "route",
                                              "certutil", "dnscmd", "netstat", "ping", "wmic",
                                              "whoami", "ipconfig", "nslookup", "cmd", "services"};
    return all;
}

int64_t StandinCommands::addScript(const Script& script)
{
    int64_t id = 0;
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO standin_scripts(pattern, stdout, stderr, exit_code, hang) VALUES(?, ?, ?, ?, ?)",
                {script.pattern, script.stdoutText, script.stderrText, std::to_string(script.exitCode),
                 script.hang ? "1" : "0"});
        // Taken inside the transaction, while this insert is still the last one.
        id = tx.lastInsertRowId();
    });
    return id;
}

void StandinCommands::clearScripts()
{
    HostState::of(kTables).transaction([](HostState::Tx& tx) { tx.exec("DELETE FROM standin_scripts"); });
}

std::optional<StandinCommands::Script> StandinCommands::findScript(std::string_view commandLine)
{
    std::optional<Script> found;
    std::string line(commandLine);
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (auto& row : tx.query("SELECT id, pattern, stdout, stderr, exit_code, hang FROM standin_scripts "
                                  "ORDER BY id DESC")) {
            // Backslashes are path separators in command lines, never escapes.
            if (::fnmatch(row[1]->c_str(), line.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) != 0)
                continue;
            // Exit codes are unsigned 32-bit, so they are parsed wider than int: 4294967295 would
            // make std::stoi throw.
            found = Script{std::stoll(*row[0]), *row[1], *row[2], *row[3],
                           static_cast<uint32_t>(std::stoull(*row[4])), *row[5] == "1"};
            // Leaves only the lambda. Rows come newest first, so the first match is the answer and
            // older scripts are not tried.
            return;
        }
    });
    return found;
}

void StandinCommands::record(const Run& run)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO standin_journal(program, command_line, exit_code, stdout, stderr) VALUES(?, ?, ?, ?, ?)",
                {run.program, run.commandLine, std::to_string(run.exitCode), run.stdoutText, run.stderrText});
    });
}

std::vector<StandinCommands::Run> StandinCommands::journal(std::string_view program)
{
    std::vector<Run> out;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (auto& row : tx.query("SELECT id, program, command_line, exit_code, stdout, stderr FROM standin_journal "
                                  "ORDER BY id")) {
            // An empty name lets every run through; otherwise the comparison is exact, including
            // case.
            if (!program.empty() && *row[1] != program)
                continue;
            out.push_back(Run{std::stoll(*row[0]), *row[1], *row[2], static_cast<uint32_t>(std::stoull(*row[3])),
                              *row[4], *row[5]});
        }
    });
    return out;
}

void StandinCommands::clearJournal()
{
    HostState::of(kTables).transaction([](HostState::Tx& tx) { tx.exec("DELETE FROM standin_journal"); });
}

fs::path StandinCommands::program()
{
    std::error_code ec;
    // A set variable decides alone: if its path does not exist the result is empty, and the
    // candidates below are not tried.
    if (const char* given = std::getenv("KYV_STANDIN_PROGRAM"); given && *given)
        return fs::exists(given, ec) ? fs::path(given) : fs::path();
    std::vector<fs::path> candidates;
    // The kernel gives the real file here, so a program started through a link in System32 still
    // looks beside its own binary.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        candidates.push_back(self.parent_path() / "kyvstandin");
    if (const char* bin = std::getenv("KYV_BIN_DIR"); bin && *bin)
        candidates.push_back(fs::path(bin) / "kyvstandin");
    candidates.push_back(fs::path(KYV_BUILD_BIN_DIR) / "kyvstandin");
    for (const auto& candidate : candidates) {
        // The canonical path has no links left in it, which lets install recognise its earlier
        // links by comparing targets.
        if (fs::is_regular_file(candidate, ec))
            return fs::canonical(candidate, ec);
    }
    return {};
}

void StandinCommands::install()
{
    fs::path target = program();
    if (target.empty())
        return;
    // The folder must exist by now; SimInstall::init creates it before calling install.
    fs::path system = WinPath::toHost(SimInstall::kSystemFolder);
    std::error_code ec;
    for (const auto& name : names()) {
        fs::path link = system / (name + ".exe");
        // symlink_status looks at the link itself, so a link whose target has gone is still seen
        // as a link and gets replaced.
        if (fs::is_symlink(fs::symlink_status(link, ec))) {
            if (fs::read_symlink(link, ec) == target)
                continue;
            // An outdated link has to go first, because create_symlink fails on a name that is
            // taken.
            fs::remove(link, ec);
        } else if (fs::exists(fs::symlink_status(link, ec))) {
            continue;
        }
        // A failure lands in ec instead of being thrown, so one name that cannot be linked does
        // not stop the rest.
        fs::create_symlink(target, link, ec);
    }
}

} // namespace kyv::platform
