#include "platform/processes/ProcessLauncher.h"

#include "platform/host/HostState.h"
#include "platform/sim/SimInstall.h"
#include "platform/host/SimRoot.h"
#include "platform/processes/ProcessEvent.h"
#include "platform/processes/WinCommandLine.h"
#include "platform/host/WinPath.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kyv::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS processes(
    pid TEXT PRIMARY KEY,
    start TEXT NOT NULL,
    image TEXT,
    command_line TEXT,
    exit_code INTEGER);
CREATE TABLE IF NOT EXISTS process_accounts(
    pid TEXT PRIMARY KEY,
    start TEXT NOT NULL,
    account TEXT NOT NULL);
)";

constexpr HostState::Tables kTables{"processes", kSchema};

// The kernel's start time of a process (clock ticks since boot): with the id
// it names one process, so a reused id is never taken for the old process.
// A file of the process's /proc folder; empty when the process is gone, also
// when it ends while the file is read (the read then fails with ESRCH).
std::string readProcFile(uint32_t pid, const char* name)
{
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
}

// The kernel's stat line.
std::string readStat(uint32_t pid)
{
    return readProcFile(pid, "stat");
}

std::string readStartTime(uint32_t pid)
{
    std::string text = readStat(pid);
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields after the name start at the state (field 3); the start time is field 22.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22)
            return field;
    }
    return {};
}

char processStateLetter(uint32_t pid)
{
    std::string text = readStat(pid);
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

int openPidFd(uint32_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

std::optional<uint32_t> recordedExitCode(uint32_t pid, const std::string& start)
{
    std::optional<uint32_t> code;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT exit_code FROM processes WHERE pid = ? AND start = ?",
                             {std::to_string(pid), start});
        if (!rows.empty() && rows[0][0])
            code = static_cast<uint32_t>(std::stoull(*rows[0][0]));
    });
    return code;
}

void recordExitCode(uint32_t pid, const std::string& start, uint32_t code)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO processes(pid, start, exit_code) VALUES(?, ?, ?) "
                "ON CONFLICT(pid) DO UPDATE SET exit_code = excluded.exit_code, "
                "image = CASE WHEN start = excluded.start THEN image END, "
                "command_line = CASE WHEN start = excluded.start THEN command_line END, "
                "start = excluded.start",
                {std::to_string(pid), start, std::to_string(code)});
    });
}

uint32_t win32Error(int error)
{
    switch (error) {
    case ENOENT:
        return Win32Error::kFileNotFound;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM:
        return Win32Error::kAccessDenied;
    case ENOEXEC:
        return Win32Error::kBadExeFormat;
    case ENOMEM:
        return Win32Error::kNotEnoughMemory;
    default: return 31;   // ERROR_GEN_FAILURE
    }
}

// Children that lost their last handle while running; reaped later so that
// no zombie stays.
std::mutex g_abandonedMutex;
std::vector<pid_t> g_abandoned;

void reapAbandoned()
{
    std::lock_guard lock(g_abandonedMutex);
    std::erase_if(g_abandoned, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

bool makePipe(Fd& readEnd, Fd& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// Waits for the exec-error pipe: EOF means the program runs, a number is the
// errno of the failed start. Returns 0 or that errno.
int awaitExec(int fd)
{
    int error = 0;
    ssize_t got;
    do {
        got = ::read(fd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

std::vector<std::string> childEnvironment(std::string_view commandLine, const ProcessLauncher::Options& options)
{
    std::map<std::string, std::string> vars;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals != std::string_view::npos && equals > 0)
            vars[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    // Linux tools run by children still need the host's PATH; System32 comes first.
    std::string hostPath = vars.count("PATH") ? vars["PATH"] : "/usr/local/bin:/usr/bin:/bin";
    vars["PATH"] = WinPath::toHost(SimInstall::kSystemFolder).string() + ":" + hostPath;
    vars["SystemRoot"] = "C:\\Windows";
    vars["windir"] = "C:\\Windows";
    vars["SystemDrive"] = "C:";
    vars["ProgramFiles"] = "C:\\Program Files";
    vars["ProgramFiles(x86)"] = "C:\\Program Files (x86)";
    vars["ProgramData"] = "C:\\ProgramData";
    vars["TEMP"] = SimInstall::kTempFolder;
    vars["TMP"] = SimInstall::kTempFolder;
    vars["USERPROFILE"] = "C:\\Windows\\System32\\config\\systemprofile";
    vars[SimRoot::kEnvName] = SimRoot::path().string();
    vars["KYV_COMMAND_LINE"] = std::string(commandLine);
    for (const auto& [name, value] : options.environment)
        vars[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

// The simulated account a program runs as (what the service manager and
// the stand-ins read), and the accounts that hold the administrators' rights.
constexpr const char* kAccountEnv = "KYV_SIM_ACCOUNT";

bool isAdministratorAccount(std::string account)
{
    std::transform(account.begin(), account.end(), account.begin(), [](unsigned char c) { return std::tolower(c); });
    return account == "localsystem" || account == "system" || account == "nt authority\\system" || account == "administrator";
}

// The account a child runs as: the one its environment names (a service's
// account, or what the starter ran as), Administrator when none.
std::string accountOf(const std::vector<std::string>& environment)
{
    const std::string prefix = std::string(kAccountEnv) + "=";
    for (const std::string& entry : environment)
        if (entry.starts_with(prefix) && entry.size() > prefix.size())
            return entry.substr(prefix.size());
    return "Administrator";
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

struct ChildSetup {
    const char* program;
    char** argv;
    char** envp;
    const char* workingDirectory;   // null: inherit
    int stdinFd, stdoutFd, stderrFd;
    int execErrorFd;
    bool suspended;
    int resumeFd; // the child's end of the resume channel
    int resumeOtherFd; // the starter's end, closed in the child
};

// What a suspended child writes on the exec-error pipe once it waits for its
// resume; an errno follows only if the start then fails.
constexpr int kWaitingForResume = -1;

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void runChild(const ChildSetup& setup)
{
    int fds[3] = {setup.stdinFd, setup.stdoutFd, setup.stderrFd};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0 && ::dup2(fds[target], target) < 0)
            break;
    }
    // No handle of the parent reaches the program, whoever opened it.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    int error = 0;
    if (setup.workingDirectory && ::chdir(setup.workingDirectory) != 0)
        error = errno;
    if (!error && setup.suspended) {
        // Only the starter can resume the child, as on Windows: a starter that
        // ends or drops its handle first closes the channel, and the child
        // ends without running its program instead of waiting for ever.
        ::close(setup.resumeOtherFd);
        const int waiting = kWaitingForResume;
        ssize_t ignored = ::write(setup.execErrorFd, &waiting, sizeof waiting);
        (void)ignored;
        char go = 0;
        ssize_t got;
        do {
            got = ::read(setup.resumeFd, &go, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1)
            ::_exit(127);
    }
    if (!error) {
        ::execve(setup.program, setup.argv, setup.envp);
        error = errno;
    }
    ssize_t ignored = ::write(setup.execErrorFd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

} // namespace

struct Process::State {
    uint32_t pid = 0;
    std::string start;
    bool child = false;
    int pidfd = -1;
    int execErrorFd = -1;   // held while a suspended child waits for resume
    int resumeFd = -1; // a byte on it resumes a suspended child
    std::mutex mutex;
    bool ended = false;
    bool codeKnown = false;
    uint32_t code = 0;

    ~State()
    {
        if (execErrorFd >= 0)
            ::close(execErrorFd);
        if (resumeFd >= 0)
            ::close(resumeFd);
        if (pidfd >= 0)
            ::close(pidfd);
        if (child && !ended) {
            std::lock_guard lock(g_abandonedMutex);
            g_abandoned.push_back(static_cast<pid_t>(pid));
        }
    }

    // Collects a child that ended; the full code is what the host state
    // holds for it when its low byte agrees (or it was killed by a signal).
    void reap(int status)
    {
        ended = true;
        std::optional<uint32_t> recorded = recordedExitCode(pid, start);
        if (WIFEXITED(status)) {
            uint32_t low = static_cast<uint32_t>(WEXITSTATUS(status));
            code = recorded && (*recorded & 0xFF) == low ? *recorded : low;
        } else {
            code = recorded ? *recorded : 1;
        }
        codeKnown = true;
        HostState::of(kTables).transaction([&](HostState::Tx& tx) {
            tx.exec("DELETE FROM processes WHERE pid = ? AND start = ?", {std::to_string(pid), start});
            tx.exec("DELETE FROM process_accounts WHERE pid = ? AND start = ?", {std::to_string(pid), start});
        });
    }

    // Under the mutex: true when the process has ended (reaping our child).
    bool checkEnded()
    {
        if (ended)
            return true;
        if (child) {
            int status = 0;
            pid_t got = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
            if (got == static_cast<pid_t>(pid))
                reap(status);
            return ended;
        }
        // A process that nobody reaps stays a zombie; it has ended all the same.
        if (readStartTime(pid) != start || processStateLetter(pid) == 'Z') {
            ended = true;
            if (auto recorded = recordedExitCode(pid, start)) {
                code = *recorded;
                codeKnown = true;
            }
        }
        return ended;
    }
};

Process Process::open(uint32_t pid)
{
    std::string start = readStartTime(pid);
    if (start.empty())
        return {};
    auto state = std::make_shared<State>();
    state->pid = pid;
    state->start = start;
    state->pidfd = openPidFd(pid);
    return Process(state);
}

uint32_t Process::id() const
{
    return m_state ? m_state->pid : 0;
}

int Process::endDescriptor() const
{
    return m_state ? m_state->pidfd : -1;
}

uint32_t Process::wait(int64_t timeoutMs) const
{
    return waitAny(nullptr, 0, timeoutMs);
}

uint32_t Process::waitAny(const ProcessEvent* const events[], std::size_t count, int64_t timeoutMs) const
{
    if (!m_state)
        return kWaitFailed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::vector<pollfd> fds;
    // The end descriptor wakes the wait at the end itself, so it is waited on
    // for all the time left. Without one, or once it has fired and the end is
    // still not seen (a child another waiter is reaping), the end is looked
    // for in short steps; the events are waited on throughout.
    bool fired = false;
    for (;;) {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->checkEnded())
                return kWaitObject0;
        }
        for (std::size_t i = 0; i < count; ++i)
            if (events[i] && events[i]->isSet())
                return kWaitObject0 + 1 + static_cast<uint32_t>(i);
        int left = -1;
        if (timeoutMs >= 0) {
            auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0)
                return kWaitTimeout;
            left = static_cast<int>(std::min<int64_t>(remaining.count(), std::numeric_limits<int>::max()));
        }
        fds.clear();
        const bool watchEnd = m_state->pidfd >= 0 && !fired;
        if (watchEnd)
            fds.push_back({m_state->pidfd, POLLIN, 0});
        for (std::size_t i = 0; i < count; ++i)
            if (events[i] && events[i]->valid())
                fds.push_back({events[i]->m_fd.get(), POLLIN, 0});
        const int step = watchEnd ? left : (left < 0 ? 5 : std::min(left, 5));
        if (fds.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
            continue;
        }
        const int ready = ::poll(fds.data(), fds.size(), step);
        if (watchEnd && ready > 0 && fds[0].revents != 0)
            fired = true;
    }
}

bool Process::exitCode(uint32_t& code) const
{
    if (!m_state)
        return false;
    std::lock_guard lock(m_state->mutex);
    if (!m_state->checkEnded()) {
        code = kStillActive;
        return true;
    }
    if (!m_state->codeKnown)
        return false;
    code = m_state->code;
    return true;
}

bool Process::resume(uint32_t* error) const
{
    auto fail = [error](uint32_t code) {
        if (error)
            *error = code;
        return false;
    };
    if (!m_state)
        return fail(Win32Error::kInvalidHandle);
    std::lock_guard lock(m_state->mutex);
    if (m_state->execErrorFd < 0 || m_state->ended)
        return fail(Win32Error::kInvalidHandle);
    const char go = 1;
    ::send(m_state->resumeFd, &go, 1, MSG_NOSIGNAL);
    ::close(m_state->resumeFd);
    m_state->resumeFd = -1;
    int execError = awaitExec(m_state->execErrorFd);
    ::close(m_state->execErrorFd);
    m_state->execErrorFd = -1;
    if (execError != 0)
        return fail(win32Error(execError));
    if (error)
        *error = 0;
    return true;
}

bool Process::terminate(uint32_t exitCode, uint32_t* error) const
{
    auto fail = [error](uint32_t code) {
        if (error)
            *error = code;
        return false;
    };
    if (!m_state)
        return fail(Win32Error::kInvalidHandle);
    std::lock_guard lock(m_state->mutex);
    if (m_state->checkEnded())
        return fail(Win32Error::kAccessDenied);
    recordExitCode(m_state->pid, m_state->start, exitCode);
    pid_t pid = static_cast<pid_t>(m_state->pid);
    bool groupLeader = ::getpgid(pid) == pid && pid != ::getpgrp();
    if (::kill(groupLeader ? -pid : pid, SIGKILL) != 0)
        return fail(win32Error(errno));
    if (error)
        *error = 0;
    return true;
}

uint32_t ProcessLauncher::start(std::string_view commandLine, const Options& options, Started& out)
{
    reapAbandoned();
    out = Started{};
    auto program = WinCommandLine::resolve(commandLine);
    if (!program)
        return Win32Error::kFileNotFound;

    std::string workingDirectory;
    if (!options.workingDirectory.empty()) {
        fs::path host = WinPath::toHost(options.workingDirectory);
        std::error_code ec;
        if (!fs::is_directory(host, ec))
            return Win32Error::kDirectory;
        workingDirectory = host.string();
    }

    std::vector<std::string> args = WinCommandLine::split(commandLine);
    std::vector<std::string> env = childEnvironment(commandLine, options);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    std::string programPath = program->hostPath.string();

    Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    Fd outRead, outWrite, errRead, errWrite, execRead, execWrite, pidRead, pidWrite;
    if (devNull.get() < 0 || !makePipe(execRead, execWrite))
        return Win32Error::kNotEnoughMemory;
    if (options.stdoutMode == Stream::Pipe && !makePipe(outRead, outWrite)) {
        out.failedPipe = 1;
        return Win32Error::kNotEnoughMemory;
    }
    if (options.stderrMode == Stream::Pipe && !makePipe(errRead, errWrite)) {
        out.failedPipe = 2;
        return Win32Error::kNotEnoughMemory;
    }
    if (options.detached && !makePipe(pidRead, pidWrite))
        return Win32Error::kNotEnoughMemory;
    Fd resumeChild, resumeStarter;
    if (options.suspended) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return Win32Error::kNotEnoughMemory;
        resumeChild.reset(pair[0]);
        resumeStarter.reset(pair[1]);
    }

    auto streamFd = [&](Stream mode, const Fd& pipeEnd, int own) {
        return mode == Stream::Pipe ? pipeEnd.get() : mode == Stream::Inherit ? own : devNull.get();
    };
    ChildSetup setup{programPath.c_str(),
                     argv.data(),
                     envp.data(),
                     workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
                     devNull.get(),
                     streamFd(options.stdoutMode, outWrite, 1),
                     streamFd(options.stderrMode, errWrite, 2),
                     execWrite.get(),
                     options.suspended,
                     resumeChild.get(),
                     resumeStarter.get()};

    pid_t forked = ::fork();
    if (forked < 0)
        return Win32Error::kNotEnoughMemory;
    if (forked == 0) {
        if (!options.detached) {
            ::setpgid(0, 0);
            runChild(setup);
        }
        // A detached program is handed to init, out of our session.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0)
            runChild(setup);
        ssize_t ignored = ::write(pidWrite.get(), &grandchild, sizeof grandchild);
        (void)ignored;
        ::_exit(grandchild < 0 ? 1 : 0);
    }

    pid_t pid = forked;
    if (options.detached) {
        pidWrite.reset();
        pid_t grandchild = -1;
        ssize_t got;
        do {
            got = ::read(pidRead.get(), &grandchild, sizeof grandchild);
        } while (got < 0 && errno == EINTR);
        ::waitpid(forked, nullptr, 0);
        if (got != static_cast<ssize_t>(sizeof grandchild) || grandchild <= 0)
            return Win32Error::kNotEnoughMemory;
        pid = grandchild;
    }
    outWrite.reset();
    errWrite.reset();
    execWrite.reset();
    resumeChild.reset();

    auto processState = std::make_shared<Process::State>();
    processState->pid = static_cast<uint32_t>(pid);
    processState->start = readStartTime(processState->pid);
    processState->child = !options.detached;
    processState->pidfd = openPidFd(processState->pid);

    if (options.suspended) {
        // Returns once the child waits for its resume (or could not get there).
        int state = 0;
        ssize_t got;
        do {
            got = ::read(execRead.get(), &state, sizeof state);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof state) || state != kWaitingForResume) {
            if (!options.detached)
                ::waitpid(pid, nullptr, 0);
            return win32Error(got == static_cast<ssize_t>(sizeof state) && state > 0 ? state : ECHILD);
        }
        processState->execErrorFd = execRead.release();
        processState->resumeFd = resumeStarter.release();
    } else if (int error = awaitExec(execRead.get())) {
        if (!options.detached)
            ::waitpid(pid, nullptr, 0);
        return win32Error(error);
    }

    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO processes(pid, start, image, command_line) VALUES(?, ?, ?, ?) "
                "ON CONFLICT(pid) DO UPDATE SET image = excluded.image, command_line = excluded.command_line, "
                "exit_code = CASE WHEN start = excluded.start THEN exit_code END, start = excluded.start",
                {std::to_string(pid), processState->start, program->windowsPath, std::string(commandLine)});
        tx.exec("INSERT INTO process_accounts(pid, start, account) VALUES(?, ?, ?) "
                "ON CONFLICT(pid) DO UPDATE SET start = excluded.start, account = excluded.account",
                {std::to_string(pid), processState->start, accountOf(env)});
    });

    out.process = Process(processState);
    out.stdoutFd = outRead.release();
    out.stderrFd = errRead.release();
    return Win32Error::kSuccess;
}

namespace {

// A variable of the environment a process was started with, empty when unset.
std::string environmentValue(uint32_t pid, std::string_view name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string prefix = std::string(name) + "=";
    for (std::string entry; std::getline(in, entry, '\0');) {
        if (entry.starts_with(prefix))
            return entry.substr(prefix.size());
    }
    return {};
}

// Tests run several simulated hosts side by side, and the programs one of
// them started are not another's.
bool ofAnotherHost(uint32_t pid)
{
    const std::string root = environmentValue(pid, SimRoot::kEnvName);
    if (root.empty())
        return false;
    std::error_code ec;
    return !fs::equivalent(root, SimRoot::path(), ec);
}

// The link of the root a process was started through, found from the name
// it was called by; empty when it was started by its program's own path.
fs::path calledLink(uint32_t pid, const fs::path& exe)
{
    const std::string commandLine = readProcFile(pid, "cmdline");
    const std::string called = commandLine.substr(0, commandLine.find('\0'));
    if (called.empty())
        return {};
    std::vector<fs::path> candidates;
    std::error_code ec;
    if (called.find('/') != std::string::npos) {
        const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
        candidates.push_back(ec ? fs::path(called) : cwd / called);
    } else {
        std::istringstream folders(environmentValue(pid, "PATH"));
        for (std::string folder; std::getline(folders, folder, ':');)
            candidates.push_back(fs::path(folder) / called);
    }
    const fs::path root = SimRoot::path();
    for (const fs::path& candidate : candidates) {
        const fs::path normal = candidate.lexically_normal();
        const std::string inside = normal.lexically_relative(root).string();
        if (inside.empty() || inside.starts_with(".."))
            continue;
        if (fs::is_symlink(normal, ec) && fs::equivalent(normal, exe, ec))
            return normal;
    }
    return {};
}

// A program started through a link of the root runs as the image the link
// names: the stand-in system commands are links to one program, which
// plays the command it was called as.
std::string linuxImage(uint32_t pid)
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec || exe.empty())
        return {};
    if (const fs::path link = calledLink(pid, exe); !link.empty())
        exe = link;
    std::string windows = WinPath::toWindows(exe);
    if (!exe.has_extension())
        windows += ".exe";
    return windows;
}

std::string linuxCommandLine(uint32_t pid)
{
    std::string text = readProcFile(pid, "cmdline");
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

} // namespace

std::vector<ProcessLauncher::Entry> ProcessLauncher::list()
{
    reapAbandoned();
    struct Recorded {
        std::string start;
        std::string image;
        std::string commandLine;
    };
    std::map<uint32_t, Recorded> recorded;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (auto& row : tx.query("SELECT pid, start, image, command_line FROM processes"))
            recorded[static_cast<uint32_t>(std::stoul(*row[0]))] = {*row[1], row[2].value_or(""), row[3].value_or("")};
    });

    std::vector<Entry> out;
    std::vector<std::pair<std::string, std::string>> stale;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        uint32_t pid = static_cast<uint32_t>(std::stoul(name));
        std::string start = readStartTime(pid);
        if (start.empty() || processStateLetter(pid) == 'Z')
            continue;
        Entry entry{pid, {}, {}};
        if (auto found = recorded.find(pid); found != recorded.end() && found->second.start == start) {
            entry.image = found->second.image;
            entry.commandLine = found->second.commandLine;
        }
        if (entry.image.empty() && !ofAnotherHost(pid))
            entry.image = linuxImage(pid);
        if (entry.commandLine.empty() && !entry.image.empty())
            entry.commandLine = linuxCommandLine(pid);
        if (!entry.image.empty())
            out.push_back(std::move(entry));
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
    for (const auto& [pid, record] : recorded) {
        if (readStartTime(pid) != record.start)
            stale.emplace_back(std::to_string(pid), record.start);
    }
    if (!stale.empty()) {
        HostState::of(kTables).transaction([&](HostState::Tx& tx) {
            for (const auto& [pid, start] : stale) {
                tx.exec("DELETE FROM processes WHERE pid = ? AND start = ?", {pid, start});
                tx.exec("DELETE FROM process_accounts WHERE pid = ? AND start = ?", {pid, start});
            }
        });
    }
    return out;
}

uint32_t ProcessLauncher::findOtherInstance(std::string_view imageName,
                                            const std::function<bool(std::string_view image)>& installed)
{
    const auto sameText = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    const uint32_t self = static_cast<uint32_t>(::getpid());
    const std::string own = ownImage();
    for (const auto& entry : list()) {
        if (entry.pid == self)
            continue;
        const std::string_view image = entry.image;
        if (!sameText(image.substr(image.find_last_of("\\/") + 1), imageName))
            continue;
        // A program elsewhere that only carries the name is not ours.
        if (sameText(image, own) || installed(image))
            return entry.pid;
    }
    return 0;
}

void ProcessLauncher::exitProcess(uint32_t code)
{
    uint32_t pid = static_cast<uint32_t>(::getpid());
    recordExitCode(pid, readStartTime(pid), code);
    std::fflush(nullptr);
    std::exit(static_cast<int>(code & 0xFF));
}

std::string ProcessLauncher::ownImage()
{
    return image(static_cast<uint32_t>(::getpid()));
}

std::string ProcessLauncher::image(uint32_t pid, std::string_view expectedStart)
{
    std::string start = readStartTime(pid);
    if (start.empty() || (!expectedStart.empty() && start != expectedStart))
        return {};
    std::string image;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT image FROM processes WHERE pid = ? AND start = ?", {std::to_string(pid), start});
        if (!rows.empty() && rows[0][0])
            image = *rows[0][0];
    });
    return image.empty() ? linuxImage(pid) : image;
}

uint32_t ProcessLauncher::parentId(uint32_t pid)
{
    std::string text = readStat(pid);
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    unsigned long parent = 0;
    // Fields after the name: the state (field 3), then the parent (field 4).
    if (!(fields >> state >> parent))
        return 0;
    return static_cast<uint32_t>(parent);
}

std::string ProcessLauncher::startTime(uint32_t pid)
{
    return readStartTime(pid);
}

namespace {

// True when the process runs with the real and effective uid of root.
std::optional<bool> runsAsRoot(uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 1, effective = 1;
        if (!(fields >> real >> effective))
            return std::nullopt;
        return real == 0 && effective == 0;
    }
    return std::nullopt;
}

// KYV_SIM_ACCOUNT from the environment the process was started with.
std::string environmentAccount(uint32_t pid)
{
    std::string account = environmentValue(pid, kAccountEnv);
    return account.empty() ? "Administrator" : account;
}

} // namespace

std::optional<ProcessLauncher::Token> ProcessLauncher::token(uint32_t pid)
{
    const std::string start = readStartTime(pid);
    const std::optional<bool> root = start.empty() ? std::nullopt : runsAsRoot(pid);
    if (!root)
        return std::nullopt;
    Token token;
    // Only root may speak for a simulated account: any other Linux account
    // is an ordinary user, whatever its environment claims.
    if (!*root) {
        token.account = kUserAccount;
    } else {
        HostState::of(kTables).read([&](HostState::Tx& tx) {
            auto rows = tx.query("SELECT account FROM process_accounts WHERE pid = ? AND start = ?",
                                 {std::to_string(pid), start});
            if (!rows.empty() && rows[0][0])
                token.account = *rows[0][0];
        });
        if (token.account.empty())
            token.account = environmentAccount(pid);
    }
    token.user = token.account == "LocalSystem" ? "SYSTEM" : token.account;
    token.elevated = isAdministratorAccount(token.account);
    // The id may have passed to a new process while we looked.
    if (readStartTime(pid) != start)
        return std::nullopt;
    return token;
}

bool ProcessLauncher::isRunning(uint32_t pid, std::string_view start)
{
    return !start.empty() && readStartTime(pid) == start && processStateLetter(pid) != 'Z';
}

} // namespace kyv::platform
