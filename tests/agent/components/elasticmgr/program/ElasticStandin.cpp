// The Elastic Agent and Elastic Endpoint programs for the Elastic manager's
// tests: one program that acts by the name it was installed under. It
// answers the command lines the agent runs, runs as the two services when
// the service manager starts it, and, run from an unpacked installer
// archive with "install", puts itself in place and creates the services.
// Every run is journaled as the stand-in commands are; a script of
// `kyvsim cmd script` answers in its place (so a test can make it fail).
//   elastic-agent.exe version|inspect|status --output json|diagnostics -f PATH|uninstall --force|install ...
//   elastic-endpoint.exe diagnostics
// Under any other name it only answers scripts (a scripted hang keeps it running).
#include "platform/host/WinPath.h"
#include "platform/processes/ProcessIdentity.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/processes/WinCommandLine.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceDispatcher.h"
#include "platform/services/ServiceSecurity.h"
#include "platform/sim/StandinCommands.h"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace {
using namespace kyv::platform;
using SCM = ServiceControlManager;
namespace fs = std::filesystem;

// install() copies the program to these two paths and registers them as the programs of the
// services.
const std::string kAgentProgram = "C:\\Program Files\\Elastic\\Agent\\elastic-agent.exe";
const std::string kEndpointProgram = "C:\\Program Files\\Elastic\\Endpoint\\elastic-endpoint.exe";
// The endpoint chooses this path itself and only prints it, so a caller has to read it from the
// output.
const std::string kEndpointArchive = "C:\\Program Files\\Elastic\\Endpoint\\state\\diagnostics\\endpoint-diagnostics.zip";

// What a run prints and the code it ends with. The default is a silent success.
struct Answer {
    uint32_t exitCode = 0;
    std::string out;
    std::string err;
};

Answer unrecognised()
{
    return {1, "", "stand-in: unrecognised command\r\n"};
}

// Turns a host or Windows path into the bare lower-case name, so "C:\Dir\Elastic-Agent.exe" gives
// "elastic-agent". Without a separator find_last_of returns npos, adding 1 wraps it to 0 and the
// whole text is kept.
std::string programName(const std::string& argv0)
{
    std::string name = argv0.substr(argv0.find_last_of("\\/") + 1);
    // The unsigned char parameter matters, because tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.ends_with(".exe"))
        name.resize(name.size() - 4);
    return name;
}

// Gives the command line for the journal and the script lookup, as it was launched if that is
// known and rebuilt from the arguments otherwise.
std::string commandLine(const std::vector<std::string>& argv)
{
    // A child inherits its parent's environment, so the variable may describe another process. It
    // is used only if it splits into the same arguments. The program name is left out of the
    // comparison because it may be written differently.
    if (const char* given = std::getenv("KYV_COMMAND_LINE")) {
        std::vector<std::string> split = WinCommandLine::split(given);
        // The sizes are compared first: this form of std::equal would read past the end of a
        // shorter split.
        if (split.size() == argv.size() && std::equal(argv.begin() + 1, argv.end(), split.begin() + 1))
            return given;
    }
    // A leading slash marks a host path, which is turned into its Windows form to match script
    // patterns and test expectations.
    std::string line = WinCommandLine::quote(argv[0].starts_with("/") ? WinPath::toWindows(argv[0]) : argv[0]);
    for (size_t i = 1; i < argv.size(); ++i)
        line += " " + WinCommandLine::quote(argv[i]);
    return line;
}

// A real zip archive holding one text file.
bool writeZip(const std::string& windowsPath, const std::string& entry, const std::string& text)
{
    fs::path host = WinPath::toHost(windowsPath);
    std::error_code ec;
    // The error is not looked at here; a missing folder makes the archive fail to open or to
    // close.
    fs::create_directories(host.parent_path(), ec);
    int code = 0;
    zip_t* archive = zip_open(host.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!archive)
        return false;
    // Borrows the text without a copy; it has to stay valid until zip_close, which it does as the
    // caller's argument.
    zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
    // The archive takes over the source only when the add succeeds, so after a failure it is freed
    // here. Freeing a null source does nothing, so one branch serves both failures.
    if (!source || zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(source);
        zip_discard(archive);
        return false;
    }
    // The file is written during the close, so its result decides whether there is an archive.
    return zip_close(archive) == 0;
}

// Runs sc.exe and hands back its exit code. A failed start gives 1, and code begins at 1 so that
// an unreadable exit code counts as a failure too.
uint32_t runSc(const std::string& arguments)
{
    ProcessLauncher::Started started;
    if (ProcessLauncher::start("C:\\Windows\\System32\\sc.exe " + arguments, {}, started) != 0)
        return 1;
    started.process.wait(-1);
    uint32_t code = 1;
    started.process.exitCode(code);
    return code;
}

// Copies this program into both places and creates the two services.
Answer install(const std::vector<std::string>& args)
{
    // args[0] is "install", and three options with their values fill positions 1 to 6, hence at
    // least 7. The size is tested first to keep the indexes in range. Later arguments, such as the
    // URL and the token, are accepted without a check.
    if (args.size() < 7 || args[1] != "--path.logs" || args[3] != "--certificate-authorities" || args[5] != "--fleet-server-es-ca")
        return unrecognised();
    // Both targets get the same program, which later acts by the file name it finds itself under.
    for (const auto& target : {kAgentProgram, kEndpointProgram}) {
        fs::path host = WinPath::toHost(target);
        std::error_code ec;
        fs::create_directories(host.parent_path(), ec);
        // Overwriting lets an install be repeated. The call sets ec anew, so a folder that could
        // not be created shows up as a failed copy.
        fs::copy_file(ProcessIdentity::imagePath(), host, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return {1, "", "Error: cannot install " + target + ": " + ec.message() + "\r\n"};
    }
    // sc expects the space after each equals sign. The quotes keep the service name and the
    // program paths, which hold spaces, in one piece.
    if (runSc("create \"Elastic Agent\" binPath= \"" + kAgentProgram + "\" start= auto") != 0 ||
        runSc("create ElasticEndpoint binPath= \"" + kEndpointProgram + "\" start= auto") != 0)
        return {1, "", "Error: failed to create the Elastic services\r\n"};
    return {0, "Elastic Agent has been successfully installed.\r\n", ""};
}

// Stops and deletes both services; the files stay for the caller to remove.
Answer uninstall()
{
    for (const std::string name : {"Elastic Agent", "ElasticEndpoint"}) {
        SCM::Handle handle;
        // A service that cannot be opened is passed over, so an uninstall without services still
        // succeeds.
        if (SCM::openService(name, ServiceSecurity::kAllAccess, handle) != 0)
            continue;
        // A service still starting takes no control yet: ask again until it has stopped.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        SCM::Status status;
        // Looks every 20 ms, for up to 30 seconds per service, and asks for a stop only while the
        // service reports running. A failed query ends the loop as well.
        while (SCM::queryStatus(handle, status) == 0 && status.currentState != SCM::kStopped) {
            if (std::chrono::steady_clock::now() > deadline)
                return {1, "", "Error: the " + name + " service does not stop\r\n"};
            if (status.currentState == SCM::kRunning)
                SCM::controlService(handle, SCM::kControlStop, status);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        SCM::deleteService(handle);
    }
    return {0, "Elastic Agent has been uninstalled.\r\n", ""};
}

// args leaves out the program name. Apart from install, a form matches only with its exact number
// of arguments, so an extra one makes the command unrecognised.
Answer agent(const std::vector<std::string>& args)
{
    if (args.size() == 1 && args[0] == "version")
        return {0,
                "Binary: 8.15.0 (build: 7ac3f2b1 at 2024-08-05 12:00:00 +0000 UTC)\n"
                "Daemon: 8.15.0 (build: 7ac3f2b1 at 2024-08-05 12:00:00 +0000 UTC)\n",
                ""};
    if (args.size() == 1 && args[0] == "inspect")
        return {0,
                "agent:\n  id: 3b1f0c2e-agent\n  logging:\n    level: info\nfleet:\n  enabled: true\n"
                "id: kyv-test-policy-0001\nrevision: 3\n",
                ""};
    if (args.size() == 3 && args[0] == "status" && args[1] == "--output" && args[2] == "json")
        return {0, "{\"info\":{\"version\":\"8.15.0\"},\"state\":2,\"message\":\"Running\"}\n", ""};
    if (args.size() == 3 && args[0] == "diagnostics" && args[1] == "-f") {
        if (!writeZip(args[2], "agent-info.yaml", "version: 8.15.0\n"))
            return {1, "", "Error: cannot write " + args[2] + "\r\n"};
        return {0, "Created diagnostics archive \"" + args[2] + "\"\n", ""};
    }
    // Only the forced form is known; a plain uninstall is answered as unrecognised.
    if (args.size() == 2 && args[0] == "uninstall" && args[1] == "--force")
        return uninstall();
    if (!args.empty() && args[0] == "install")
        return install(args);
    return unrecognised();
}

Answer endpoint(const std::vector<std::string>& args)
{
    if (args.size() == 1 && args[0] == "diagnostics") {
        if (!writeZip(kEndpointArchive, "endpoint-info.txt", "endpoint 8.15.0\n"))
            return {1, "", "cannot write the diagnostics archive\r\n"};
        // The path follows the fixed text directly and ends with the line, which lets a caller cut
        // it out.
        return {0, "Created endpoint diagnostics output located at " + kEndpointArchive + "\n", ""};
    }
    return unrecognised();
}

// Set by the control handler and read by the loop in serviceMain; atomic because the two may run
// on different threads.
std::atomic<bool> g_stop{false};
// Filled by registerHandler and needed by report(), so no state can be reported before the
// registration.
ServiceDispatcher::StatusHandle g_handle;

void report(uint32_t state)
{
    SCM::Status status;
    status.currentState = state;
    // A stop is accepted only while running, so none is taken once the stop is pending.
    status.controlsAccepted = state == SCM::kRunning ? SCM::kAcceptStop : 0;
    ServiceDispatcher::setStatus(g_handle, status);
}

// Registers the handler, reports running and then waits. The handler only reports the pending stop
// and sets the flag; the loop notices it within about 10 ms, and the final stopped state is
// reported from here.
void serviceMain(const std::vector<std::string>& args)
{
    ServiceDispatcher::registerHandler(
        args[0], [](uint32_t control, uint32_t, void*) -> uint32_t {
            if (control == SCM::kControlStop) {
                report(SCM::kStopPending);
                g_stop = true;
            }
            return 0;
        },
        g_handle);
    report(SCM::kRunning);
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    report(SCM::kStopped);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> all(argv, argv + argc);
    const std::string name = programName(all[0]);
    // Comes before the script lookup and the journal, so a start by the service manager uses
    // neither. A name other than elastic-agent runs as the endpoint service.
    if (ServiceDispatcher::startedByServiceManager())
        return static_cast<int>(ServiceDispatcher::run(name == "elastic-agent" ? "Elastic Agent" : "ElasticEndpoint", serviceMain));

    const std::string line = commandLine(all);
    const std::vector<std::string> args(all.begin() + 1, all.end());
    Answer answer;
    auto script = StandinCommands::findScript(line);
    if (script && script->hang) {
        // A program that keeps running until it is ended (a beat of the install).
        StandinCommands::record({0, name, line, Process::kStillActive, "", ""});
        // pause() returns after a handled signal, so it is called again.
        for (;;)
            ::pause();
    }
    // A script wins over the built-in answers, whatever the program's name.
    if (script)
        answer = {script->exitCode, script->stdoutText, script->stderrText};
    else if (name == "elastic-agent")
        answer = agent(args);
    else if (name == "elastic-endpoint")
        answer = endpoint(args);
    else
        answer = unrecognised();
    // Both streams are flushed before the run is journaled, so the output is already out when the
    // entry appears.
    std::cout << answer.out << std::flush;
    std::cerr << answer.err << std::flush;
    StandinCommands::record({0, name, line, answer.exitCode, answer.out, answer.err});
    ProcessLauncher::exitProcess(answer.exitCode);
}
