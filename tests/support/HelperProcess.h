#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

// A program started with its standard input and output on pipes of ours.
class PipedProcess {
public:
    explicit PipedProcess(std::vector<std::string> args)
    {
        int in[2], out[2];
        // Close-on-exec, so that later children do not hold these ends open
        // (a gateway would never see its input close while one lived).
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = fdopen(in[1], "w");
        m_out = fdopen(out[0], "r");
    }

    ~PipedProcess()
    {
        closeInput();
        reap();
        if (m_out)
            std::fclose(m_out);
    }

    FILE* in() const { return m_in; }
    FILE* out() const { return m_out; }
    pid_t pid() const { return m_pid; }

    void closeInput()
    {
        if (m_in)
            std::fclose(m_in);
        m_in = nullptr;
    }

    void reap()
    {
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

    // Kills the program; unless reaped, it stays a zombie (its parent, this
    // test, has not collected it) until the object goes.
    void kill(bool reap = true)
    {
        ::kill(m_pid, SIGKILL);
        if (reap) {
            this->reap();
        } else {
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
        }
    }

private:
    pid_t m_pid = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
};

// This test program run again as a second process of the same root: it
// executes one disabled helper test, which reads one command a line and
// answers each with a line "reply TEXT", so a test can drive another process.
class HelperProcess {
public:
    // test: the helper's full name ("Suite.DISABLED_Name").
    explicit HelperProcess(const std::string& test)
        : m_process({"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"})
    {
    }

    // Sends one command and answers the TEXT of the helper's reply.
    std::string send(const std::string& command)
    {
        std::fprintf(m_process.in(), "%s\n", command.c_str());
        std::fflush(m_process.in());
        char line[256];
        while (std::fgets(line, sizeof line, m_process.out())) {
            std::string text(line);
            if (text.rfind("reply ", 0) == 0)
                return text.substr(6, text.find_last_not_of("\r\n") - 5);
        }
        return "(helper ended)";
    }

    // Kills the helper; unless reaped, it stays a zombie (its parent, this
    // test, has not collected it) until the helper object goes.
    void kill(bool reap = true) { m_process.kill(reap); }

private:
    PipedProcess m_process;
};
