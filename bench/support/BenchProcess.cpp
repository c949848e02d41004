/*
 * Starts the programs a benchmark measures, times their stop and samples their use of the machine
 * through /proc. A BenchProcess owns one child from fork to waitpid: its pid turns to -1 once the
 * child is collected, and from then on no signal is sent to it. The free functions prepare a run:
 * they find programs, pick a port, wait until something listens there and install the product.
 * Both the class and runQuietly start their child through spawn, so its output is discarded and
 * failures show only in exit codes or return values.
 */
#include "BenchProcess.h"

#include "platform/sockets/LoopbackSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Returns the pid even when the program cannot be run: the child then exits with 126 for the
// folder or 127 for the program, which only a later waitpid shows.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& workingFolder)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // execvp reads the list up to this null pointer. The other pointers lead into argv's strings,
    // which outlive the call.
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0)
            ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

// Takes the first match and gives 0 when the field is missing. strtoull skips the blanks and stops
// at the unit, so "VmRSS:   5120 kB" gives 5120.
uint64_t statusField(const std::string& text, const std::string& name)
{
    const size_t at = text.find(name + ":");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + name.size() + 1, nullptr, 10);
}

// A file that cannot be opened gives an empty text, which statusField turns into 0.
std::string readAll(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

BenchProcess::BenchProcess(const std::string& label, std::vector<std::string> argv, const fs::path& workingFolder)
    : m_label(label), m_pid(spawn(argv, workingFolder))
{
}

BenchProcess::~BenchProcess()
{
    if (m_pid > 0 && running())
        stop(std::chrono::seconds(90));
}

// Also collects a child that has ended, after which stop returns -1 for it.
bool BenchProcess::running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

// The time from SIGTERM until the child is collected, or -1 when there was no child or it
// outlasted the limit and was killed.
std::chrono::duration<double, std::milli> BenchProcess::stop(std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    if (m_pid <= 0)
        return std::chrono::duration<double, std::milli>(-1);
    const auto start = Clock::now();
    ::kill(m_pid, SIGTERM);
    for (;;) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return Clock::now() - start;
        }
        if (Clock::now() - start > limit)
            break;
        // The benchmark's own polling: 0.2 ms granularity on the stop time.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(m_pid, SIGKILL);
    // This wait blocks, so the killed child is collected too and leaves no zombie.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return std::chrono::duration<double, std::milli>(-1);
}

// Sums over the threads alive at this moment; those that ended earlier are no longer listed under
// task.
ProcessSample sampleProcess(pid_t pid)
{
    ProcessSample sample;
    const fs::path base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(base / "task", ec)) {
        const std::string status = readAll(task.path() / "status");
        // The first name is also the tail of the second. The search finds the right line because
        // the kernel lists the voluntary count first.
        sample.switches += statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
        std::istringstream schedstat(readAll(task.path() / "schedstat"));
        // The first number in schedstat is the time spent on the CPU, in nanoseconds.
        uint64_t onCpu = 0;
        schedstat >> onCpu;
        sample.cpuNs += onCpu;
        ++sample.threads;
    }
    sample.residentKb = statusField(readAll(base / "status"), "VmRSS");
    sample.valid = !ec && sample.threads > 0;
    return sample;
}

// Counts regular files directly in the folder whose names begin with prefix; an empty prefix takes
// all of them, and a folder that cannot be opened gives 0.
uint64_t folderBytes(const fs::path& folder, const std::string& prefix)
{
    uint64_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sizeError;
        if (it->path().filename().string().rfind(prefix, 0) == 0 && it->is_regular_file(sizeError))
            bytes += it->file_size(sizeError);
    }
    return bytes;
}

fs::path programFolder()
{
    if (const char* dir = std::getenv("KYV_BIN_DIR"))
        return dir;
    // From /build/bench/tool this gives /build/bin.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

std::string findOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/usr/sbin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    // A normal user's PATH often lacks the sbin folders, where daemons are installed.
    for (const char* folder : {"/usr/sbin", "/sbin"}) {
        const fs::path candidate = fs::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

int runQuietly(const std::vector<std::string>& argv)
{
    const pid_t pid = spawn(argv, {});
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 means the program was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the system choose. The socket is closed again so that the caller's
// program can bind the port, which is therefore not reserved; 0 means failure.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool waitForListener(const std::string& address, int port, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Each try needs a new socket. The listener sees a successful try as a client that
        // connects and leaves at once.
        const auto socket = kyv::platform::LoopbackSocket::create();
        const bool up = kyv::platform::LoopbackSocket::connect(socket, address, port) == 0;
        kyv::platform::LoopbackSocket::close(socket);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void installProduct()
{
    const fs::path bin = programFolder();
    if (runQuietly({(bin / "kyvsim").string(), "install", bin.string()}) != 0)
        throw std::runtime_error("kyvsim install " + bin.string() + " failed");
}

std::string shellQuoted(const std::string& text)
{
    // Inside single quotes the shell takes all but the quote itself literally, so a quote closes
    // the string, adds an escaped one and reopens it: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
