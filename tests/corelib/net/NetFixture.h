#pragma once

#include "platform/net/NetState.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// A fresh root whose network is seeded either in process (NetState) or by
// the kyvsim tool as a second process.
class NetTest : public testing::Test {
protected:
    // Runs "kyvsim ARGS..." and returns its exit code; out receives stdout.
    static int kyvsim(const std::vector<std::string>& args, std::string* out = nullptr)
    {
        std::string program = SimRootGuard::binary("kyvsim").string();
        std::vector<std::string> copies(args);
        std::vector<char*> argv{program.data()};
        for (auto& arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return -1;
        pid_t child = fork();
        if (child == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (out)
            *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static uint32_t add(kyv::platform::NetInterface interface)
    {
        uint32_t index = 0;
        kyv::platform::NetState::state().transaction(
            [&](kyv::platform::HostState::Tx& tx) { index = kyv::platform::NetState::insertInterface(tx, interface); });
        return index;
    }

    static kyv::platform::NetInterface adapter(const std::string& name, const std::string& description, uint32_t type,
                                               std::vector<kyv::platform::NetAddress> unicast = {})
    {
        kyv::platform::NetInterface interface;
        interface.alias = name;
        interface.description = description;
        interface.type = type;
        interface.unicast = std::move(unicast);
        return interface;
    }

    SimRootGuard m_root;
};
