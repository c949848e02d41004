/*
 * Starts Linux programs by argument list, without a shell, and looks them up on PATH. One way of
 * running feeds a program its input, gathers its output and waits for its exit; the other is for
 * programs that put themselves in the background, and sends their output to a file. Both build the
 * argument array with the same helper and take the exit status from waitFor.
 */
#include "platform/sim/gateway/LinuxCommand.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

// Passed to the spawn calls so that programs get this process's environment.
extern char** environ;

namespace kyv::platform {
namespace {

// The result points into the strings of argv, so argv must outlive it unchanged. The closing null
// marks the end for exec.
std::vector<char*> pointers(std::vector<std::string>& argv)
{
    std::vector<char*> out;
    for (auto& arg : argv)
        out.push_back(arg.data());
    out.push_back(nullptr);
    return out;
}

// Gives the exit code, or -1 when the program was killed by a signal or could not be waited for.
int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

LinuxCommand::Result LinuxCommand::run(const std::vector<std::string>& argv, const std::string& input)
{
    Result result;
    int in[2], out[2];
    // With O_CLOEXEC the child keeps just the duplicates at 0, 1 and 2. If it also held the write
    // end of its own input, it would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Errors go into the same pipe as normal output, so a failing command's message reaches
    // result.output.
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned == 0) {
        // The inputs are a few lines, well within a pipe's buffer.
        for (size_t written = 0; written < input.size();) {
            ssize_t wrote = ::write(in[1], input.data() + written, input.size() - written);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                break;
            written += static_cast<size_t>(wrote);
        }
    }
    ::close(in[1]);
    if (spawned != 0) {
        ::close(out[0]);
        result.output = argv[0] + " could not be started";
        return result;
    }
    // The output is read to its end before waiting for the exit; a program with more output than
    // the pipe holds would otherwise block and never exit.
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(out[0]);
    result.status = waitFor(pid);
    return result;
}

// Uses a file and no pipe, because a daemon holding a pipe's write end would keep a reader waiting
// for as long as it lives. The status is that of the process launched here, so the call returns
// once that one exits, leaving its background child running.
int LinuxCommand::runDaemon(const std::vector<std::string>& argv, const std::string& logFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own keeps the daemon clear of signals from the caller's terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? waitFor(pid) : -1;
}

bool LinuxCommand::found(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        // Empty PATH entries are passed over, though a shell would read them as the current
        // folder.
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// Checks in the given order and names just the first one absent, so with two missing the second
// shows up on the next try.
std::string LinuxCommand::firstMissing(std::initializer_list<const char*> programs)
{
    for (const char* program : programs) {
        if (!found(program))
            return std::string(program) + " is not installed";
    }
    return {};
}

} // namespace kyv::platform
