#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

// This test program run again as a second process of the same root: it
// executes one disabled helper test, which reads one command a line and
// answers each with a line "reply TEXT", so a test can drive another process.
class HelperProcess {
public:
    // test: the helper's full name ("Suite.DISABLED_Name").
    explicit HelperProcess(const std::string& test)
    {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=" + test;
        char* argv[] = {self.data(), filter.data(), const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
        if (posix_spawn(&m_pid, self.c_str(), &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = fdopen(in[1], "w");
        m_out = fdopen(out[0], "r");
    }

    ~HelperProcess()
    {
        if (m_in)
            std::fclose(m_in);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out)
            std::fclose(m_out);
    }

    // Sends one command and answers the TEXT of the helper's reply.
    std::string send(const std::string& command)
    {
        std::fprintf(m_in, "%s\n", command.c_str());
        std::fflush(m_in);
        char line[256];
        while (std::fgets(line, sizeof line, m_out)) {
            std::string text(line);
            if (text.rfind("reply ", 0) == 0)
                return text.substr(6, text.find_last_not_of("\r\n") - 5);
        }
        return "(helper ended)";
    }

    // Kills the helper; unless reaped, it stays a zombie (its parent, this
    // test, has not collected it) until the helper object goes.
    void kill(bool reap = true)
    {
        ::kill(m_pid, SIGKILL);
        if (reap) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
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
