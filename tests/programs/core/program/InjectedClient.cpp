// Loaded into a product program with LD_PRELOAD, as code injected into a
// program one may run: before the program's own main it speaks to the core
// on its command socket and reports what came back, one line per command
// ("<cmd> ack", "<cmd> refused", "<cmd> none"), then ends the process.
//
// KYV_INJECT_HOST   the core's address (the local host)
// KYV_INJECT_PORT   the core's port
// KYV_INJECT_STEPS  commands separated by ';': a number sends {"cmd":N};
//                   "fork" starts a child that keeps the connection and runs
//                   /bin/sleep, and waits until it does; "unfork" ends it;
//                   "hold:N" opens N more connections that greet and then
//                   read nothing, reports "held", waits for a line on its
//                   standard input and reports how many the core had closed
//                   meanwhile ("<n> closed").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

int connectTo(const char* host, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0); // inherited across exec on purpose
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, host, &address.sin_addr) != 1 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return fd;
}

// The answer to one command: its acknowledgement or code 11.
const char* answer(int fd, int cmd, std::string& buffer)
{
    const std::string ack = "\"code\":4,";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        size_t end;
        while ((end = buffer.find('\0')) != std::string::npos) {
            std::string frame;
            for (char c : buffer.substr(0, end))
                if (c != ' ')
                    frame += c;
            buffer.erase(0, end + 1);
            if (frame.find("\"code\":11,") != std::string::npos)
                return "refused";
            if (frame.find(ack) != std::string::npos && (frame.find("\"cmd\":" + std::to_string(cmd) + ",") != std::string::npos || frame.find("\"cmd\":" + std::to_string(cmd) + "}") != std::string::npos))
                return "ack";
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0)
            return "none";
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return "none";
        buffer.append(chunk, size_t(n));
    }
}

__attribute__((constructor)) void speakToTheCore()
{
    const char* host = std::getenv("KYV_INJECT_HOST");
    const char* port = std::getenv("KYV_INJECT_PORT");
    const char* steps = std::getenv("KYV_INJECT_STEPS");
    if (!host || !port || !steps)
        return;
    const int fd = connectTo(host, std::atoi(port));
    if (fd < 0) {
        std::puts("connect failed");
        std::fflush(stdout);
        ::_exit(2);
    }
    ::send(fd, "G", 1, MSG_NOSIGNAL);
    std::string buffer;
    pid_t child = -1;
    std::string list = steps;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string step = list.substr(start, end - start);
        start = end + 1;
        if (step == "fork") {
            child = ::fork();
            if (child == 0) {
                ::unsetenv("LD_PRELOAD");
                ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            const std::string exe = "/proc/" + std::to_string(child) + "/exe";
            for (int i = 0; i < 2000; ++i) {
                std::error_code error;
                if (std::filesystem::read_symlink(exe, error).filename() == "sleep")
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            continue;
        }
        if (step == "unfork") {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            continue;
        }
        if (step.rfind("hold:", 0) == 0) {
            std::vector<int> held;
            for (int i = std::atoi(step.c_str() + 5); i > 0; --i) {
                const int extra = connectTo(host, std::atoi(port));
                if (extra >= 0 && ::send(extra, "G", 1, MSG_NOSIGNAL) == 1)
                    held.push_back(extra);
            }
            std::printf("held\n");
            std::fflush(stdout);
            char line[16];
            ssize_t ignored = ::read(0, line, sizeof line);
            (void)ignored;
            int closed = 0;
            for (int extra : held) {
                // What came for every client is taken in; the end is what counts.
                char chunk[4096];
                ssize_t n = 0;
                while ((n = ::recv(extra, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
                    ;
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    ++closed;
            }
            std::printf("%d closed\n", closed);
            continue;
        }
        if (step.empty())
            continue;
        const int cmd = std::atoi(step.c_str());
        const std::string line = "{\"cmd\":" + std::to_string(cmd) + "}\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        std::printf("%d %s\n", cmd, answer(fd, cmd, buffer));
    }
    std::fflush(stdout);
    ::_exit(0);
}

} // namespace
