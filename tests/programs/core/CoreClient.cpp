/*
 * Talks to the core over a loopback TCP connection opened in the constructor and turns the
 * incoming bytes into parsed JSON notifications. Bytes go from the socket into m_buffer and from
 * there, one zero-terminated piece at a time, into m_received, which only grows, so an index
 * returned by waitFor stays valid. Nothing reads in the background: notifications are collected
 * only while waitFor, waitForPhase or drain runs. The static helpers read members of one
 * notification or build a matcher for waitFor.
 */
#include "CoreClient.h"

#include "platform/sockets/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

CoreClient::CoreClient(int port, char greeting)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &address.sin_addr);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    ::send(m_fd, &greeting, 1, MSG_NOSIGNAL);
    // The greeting must arrive in a receive of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

CoreClient::~CoreClient()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void CoreClient::send(const std::string& text)
{
    ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL);
}

bool CoreClient::readSome(std::chrono::milliseconds wait)
{
    pollfd waiter{m_fd, POLLIN, 0};
    if (m_fd < 0 || ::poll(&waiter, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    char data[16384];
    const ssize_t n = ::recv(m_fd, data, sizeof data, 0);
    if (n <= 0)
        return false;
    // A receive can end inside a notification, so whatever follows the last zero byte stays for
    // the next call: {"code": 4}, a zero byte and {"co give one message and leave {"co in the
    // buffer.
    m_buffer.append(data, static_cast<size_t>(n));
    // Each notification ends with a line break and one zero byte.
    for (size_t end; (end = m_buffer.find('\0')) != std::string::npos;) {
        std::string text = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        // Text that does not parse is dropped. The deleter gives back the reference that
        // json_tokener_parse returned.
        if (json_object* message = json_tokener_parse(text.c_str()))
            m_received.emplace_back(message, [](json_object* o) { json_object_put(o); });
    }
    return true;
}

int CoreClient::waitFor(const std::function<bool(json_object*)>& match, size_t from, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (size_t i = from; i < m_received.size(); ++i)
            if (match(m_received[i].get()))
                return static_cast<int>(i);
        // Messages already held are matched before the clock is looked at, so a limit of zero
        // still finds them. Moving the start on keeps a message from being tested twice.
        from = m_received.size();
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        readSome(std::chrono::milliseconds(50));
    }
}

bool CoreClient::waitForPhase(int64_t phase, int minStep, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Counted before the request, so a status collected earlier cannot pass for the answer.
        // The limit is checked only between rounds, and a round's wait of 2 s can overrun it.
        const size_t before = count();
        send("{\"cmd\":0}\n");
        const int at = waitFor(code(0), before, std::chrono::seconds(2));
        if (at >= 0 && intOf(m_received[at].get(), "phase") == phase
            && intOf(m_received[at].get(), "phaseStep") >= minStep)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void CoreClient::drain(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end)
        readSome(std::chrono::milliseconds(20));
}

int64_t CoreClient::intOf(json_object* message, const char* name, int64_t missing)
{
    json_object* member = nullptr;
    // Without the type check json-c would convert the string "5" to 5; here it counts as missing.
    if (!json_object_object_get_ex(message, name, &member) || !json_object_is_type(member, json_type_int))
        return missing;
    return json_object_get_int64(member);
}

std::string CoreClient::textOf(json_object* message, const char* name)
{
    json_object* member = nullptr;
    if (!json_object_object_get_ex(message, name, &member) || !json_object_is_type(member, json_type_string))
        return "<none>";
    return json_object_get_string(member);
}

bool CoreClient::has(json_object* message, const char* name)
{
    // A member whose value is JSON null counts as present.
    return json_object_object_get_ex(message, name, nullptr);
}

std::function<bool(json_object*)> CoreClient::code(int code, int64_t state)
{
    return [code, state](json_object* message) {
        return intOf(message, "code") == code && (state == -999 || intOf(message, "state") == state);
    };
}
