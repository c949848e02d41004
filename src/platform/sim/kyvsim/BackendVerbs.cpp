#include "KyvsimVerb.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/backend/SimBackend.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

namespace {
using namespace kyv::platform;

const char* const kUsage =
    "start [--tenant FILE] [--routes FILE] [--address A] [--port N] | routes FILE | hold METHOD PATH | release METHOD PATH | stop | requests";

std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pid of the root's back end as its record names it; none without a record.
std::optional<pid_t> recordedPid()
{
    json_object* record = json_tokener_parse(readAll(SimBackend::recordFile()).c_str());
    json_object* pid = nullptr;
    std::optional<pid_t> found;
    if (record && json_object_object_get_ex(record, "pid", &pid) && json_object_is_type(pid, json_type_int) && json_object_get_int(pid) > 1)
        found = static_cast<pid_t>(json_object_get_int(pid));
    json_object_put(record);
    return found;
}

// True while the process runs kyvsim, also one rebuilt since it started (a
// gone or reused pid is not ours; a zombie has ended).
bool isOurs(pid_t pid)
{
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
        return false;
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && program.filename().string().starts_with("kyvsim");
}

// Where `routes`, `hold` and `release` put their request to the running
// server (the verb, then its words, one a line), and where the server
// answers "ok" or "error WHY".
std::filesystem::path serverRequest()
{
    return SimBackend::folder() / "request";
}
std::filesystem::path serverReply()
{
    return SimBackend::folder() / "reply";
}

// In the server, on SIGUSR1: carries out the request. The reply appears
// whole, by a rename.
void carryOutRequest(SimBackend& backend)
{
    std::istringstream lines(readAll(serverRequest()));
    std::vector<std::string> words;
    for (std::string line; std::getline(lines, line);)
        words.push_back(line);
    std::string answer = "ok\n";
    try {
        if (words.size() == 2 && words[0] == "routes")
            backend.addRoutes(BackendTenant::fromFile(words[1]));
        else if (words.size() == 3 && words[0] == "hold")
            backend.hold(words[1], words[2]);
        else if (words.size() == 3 && words[0] == "release")
            backend.release(words[1], words[2]);
        else
            answer = "error a request the server does not know\n";
    } catch (const std::exception& error) {
        answer = std::string("error ") + error.what() + "\n";
    }
    std::error_code ignored;
    std::filesystem::remove(serverRequest(), ignored);
    const std::filesystem::path partial = serverReply().string() + ".new";
    std::ofstream(partial, std::ios::binary) << answer;
    std::filesystem::rename(partial, serverReply(), ignored);
}

// The server process: serves until SIGTERM (or SIGINT), then removes what it
// made; SIGUSR1 carries out what `routes`, `hold` or `release` requested.
// Reports "ok ADDRESS PORT" or the error on `report` before that.
[[noreturn]] void serve(SimBackend::Options options, int report)
{
    ::setsid();
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd : {0, 1, 2})
        ::dup2(quiet, fd);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigaddset(&stops, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::optional<SimBackend> backend;
    std::string line;
    try {
        backend.emplace(std::move(options));
        line = "ok " + backend->address() + " " + std::to_string(backend->port()) + "\n";
    } catch (const std::exception& error) {
        line = std::string("error ") + error.what() + "\n";
    }
    [[maybe_unused]] ssize_t written = ::write(report, line.data(), line.size());
    ::close(report);
    if (!backend)
        ::_exit(1);
    for (int signal = 0; ::sigwait(&stops, &signal) == 0 && signal == SIGUSR1;)
        carryOutRequest(*backend);
    backend.reset();
    ::_exit(0);
}

int start(const std::vector<std::string>& args)
{
    SimBackend::Options options;
    std::optional<BackendTenant> routes;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) {
            std::cerr << "usage: kyvsim backend " << kUsage << "\n";
            return 2;
        }
        const std::string& value = args[++i];
        if (args[i - 1] == "--tenant") {
            options.tenant = BackendTenant::fromFile(value);
        } else if (args[i - 1] == "--routes") {
            routes = BackendTenant::fromFile(value);
        } else if (args[i - 1] == "--address") {
            options.address = value;
        } else if (args[i - 1] == "--port" && !value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos && std::stoi(value) <= 65535) {
            options.port = static_cast<uint16_t>(std::stoi(value));
        } else {
            std::cerr << "usage: kyvsim backend " << kUsage << "\n";
            return 2;
        }
    }
    if (routes)
        options.tenant.addRoutes(*routes);
    if (!options.address.empty() && !SimBackend::isLoopback(options.address)) {
        std::cerr << "kyvsim backend: " << options.address << " is not a loopback address: the back end stays on this machine\n";
        return 1;
    }
    if (auto pid = recordedPid(); pid && isOurs(*pid)) {
        std::cerr << "kyvsim backend: already running (pid " << *pid << ")\n";
        return 1;
    }
    // What a back end that was killed left behind.
    SimBackend::cleanUp();

    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        std::cerr << "kyvsim backend: no pipe\n";
        return 1;
    }
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child < 0) {
        std::cerr << "kyvsim backend: cannot start the server process\n";
        return 1;
    }
    if (child == 0) {
        ::close(channel[0]);
        serve(std::move(options), channel[1]);
    }
    ::close(channel[1]);
    std::string line;
    char buffer[512];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        line.append(buffer, static_cast<size_t>(got));
    }
    ::close(channel[0]);
    if (!line.starts_with("ok ")) {
        ::waitpid(child, nullptr, 0);
        std::cerr << "kyvsim backend: " << (line.starts_with("error ") ? line.substr(6) : std::string("the server process ended\n"));
        return 1;
    }
    std::cout << "backend " << child << " listening on " << line.substr(3);
    return 0;
}

// Asks the running server to carry out the request (a verb and its words)
// and returns once it has; false, saying why, when it did not.
bool askServer(const std::vector<std::string>& request)
{
    const std::optional<pid_t> pid = recordedPid();
    if (!pid || !isOurs(*pid)) {
        std::cerr << "kyvsim backend: no back end runs in this root\n";
        return false;
    }
    std::error_code ignored;
    std::filesystem::remove(serverReply(), ignored);
    {
        const std::filesystem::path partial = serverRequest().string() + ".new";
        std::ofstream out(partial, std::ios::binary);
        for (const std::string& word : request)
            out << word << '\n';
        out.close();
        std::filesystem::rename(partial, serverRequest(), ignored);
    }
    ::kill(*pid, SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(serverReply()) && isOurs(*pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string answer = readAll(serverReply());
    std::filesystem::remove(serverReply(), ignored);
    if (answer != "ok\n") {
        std::cerr << "kyvsim backend: " << (answer.starts_with("error ") ? answer.substr(6) : std::string("the server did not answer the request\n"));
        return false;
    }
    return true;
}

// Lays the file's routes over those the running server serves, returning
// once it serves them.
int routes(const std::string& file)
{
    try {
        BackendTenant::fromFile(file);
    } catch (const std::exception& error) {
        std::cerr << "kyvsim backend: " << error.what() << "\n";
        return 1;
    }
    // Its relative "file" paths are taken from its own folder, wherever the server runs.
    if (!askServer({"routes", std::filesystem::absolute(file).string()}))
        return 1;
    std::cout << "backend routes laid from " << file << "\n";
    return 0;
}

// Holds the requests for a method and path unanswered, or answers them
// again (those waiting first), returning once the server does so.
int holdOrRelease(const std::string& verb, const std::string& method, const std::string& path)
{
    if (method.empty() || path.empty() || path.front() != '/' || method.find_first_of(" \t\r\n") != std::string::npos ||
        path.find_first_of(" \t\r\n?") != std::string::npos) {
        std::cerr << "kyvsim backend: " << verb << " needs a method and a path (without a query)\n";
        return 2;
    }
    if (!askServer({verb, method, path}))
        return 1;
    std::cout << "backend " << (verb == "hold" ? "holds " : "answers ") << method << " " << path << "\n";
    return 0;
}

int stop()
{
    // Opened while the pid is known to be ours: the handle knows the server
    // by its start, so neither the wait nor a kill reaches a process that
    // took the pid later, and the wait ends only once the server has ended
    // (its executable link goes on the way out, before that).
    Process server;
    if (auto pid = recordedPid(); pid && isOurs(*pid))
        server = Process::open(static_cast<uint32_t>(*pid));
    if (server.valid()) {
        ::kill(static_cast<pid_t>(server.id()), SIGTERM);
        // It removes what it made before it ends; a server that hangs is ended.
        if (server.wait(30000) != Process::kWaitObject0) {
            server.terminate(1);
            server.wait(-1);
        }
    }
    SimBackend::cleanUp();
    std::cout << "backend stopped\n";
    return 0;
}

int requests()
{
    std::ifstream log(SimBackend::requestLog(), std::ios::binary);
    if (!log) {
        std::cerr << "kyvsim backend: no back end runs in this root\n";
        return 1;
    }
    std::cout << log.rdbuf();
    return 0;
}

int backend(const std::vector<std::string>& args)
{
    if (!args.empty() && args[0] == "start")
        return start(std::vector<std::string>(args.begin() + 1, args.end()));
    if (args.size() == 2 && args[0] == "routes")
        return routes(args[1]);
    if (args.size() == 3 && (args[0] == "hold" || args[0] == "release"))
        return holdOrRelease(args[0], args[1], args[2]);
    if (args.size() == 1 && args[0] == "stop")
        return stop();
    if (args.size() == 1 && args[0] == "requests")
        return requests();
    std::cerr << "usage: kyvsim backend " << kUsage << "\n";
    return 2;
}

KyvsimVerb backendVerb("backend", kUsage, backend);

} // namespace
