#pragma once

#include "core/vpn/NoBridgeOwner.h"
#include "core/vpn/VTVPNConn.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The connection's OpenVPN internals, for the tests.
class OpenVpnProbe {
public:
    explicit OpenVpnProbe(VTVPNConn& connection) : c(connection) { }

    // Every fixed wait of the back end cut to what a test can afford.
    void shortWaits()
    {
        auto& w = c.m_ovpnWaits;
        w.exitingPass = std::chrono::milliseconds(10);
        w.afterLaunch = std::chrono::milliseconds(0);
        w.afterManagement = std::chrono::milliseconds(0);
        w.processEnd = std::chrono::milliseconds(2000);
        w.adoptedKillPause = std::chrono::milliseconds(0);
        w.exitRetry = std::chrono::milliseconds(10);
        w.afterExitError = std::chrono::milliseconds(0);
        w.connectRetry = std::chrono::milliseconds(1);
    }
    VTVPNConn::OpenVpnWaits& waits() { return c.m_ovpnWaits; }
    void setPort(int port) { c.m_mgmtPort = port; }
    int port() { return c.m_mgmtPort; }
    void trustAnyListener()
    {
        c.m_mgmtPeerCheck = [](int) { return true; };
    }
    void setConnectTimeoutMs(int ms) { c.m_ovpnConnectTimeoutMs = ms; }
    bool connect(bool quiet) { return c.connectManagementSocket(quiet); }
    bool connectedState() { return c.GetOVPNConnState(); }
    bool managementOpen() { return c.m_mgmtSocket != -1; }
    std::string parse(const std::string& text) { return c.parseManagementOutput(text); }
    int send(const std::string& command, bool parse, bool log, bool replyOnly)
    {
        return c.sendManagementCommand(command, parse, log, replyOnly);
    }
    bool writePassword() { return c.writeManagementPassword(); }
    // Reads through the connection's line buffer from a socket of the test's.
    void useSocket(int socket) { c.m_mgmtSocket = socket; }
    int readLines(std::vector<std::string>& lines)
    {
        std::lock_guard lock(c.m_mgmtReadMutex);
        int error = 0;
        return c.readManagement(5000, lines, error);
    }
    bool readLockFree()
    {
        std::unique_lock lock(c.m_mgmtReadMutex, std::try_to_lock);
        return lock.owns_lock();
    }
    // What connectToOpenVpn does before its launch, for the monitor.
    void markLaunched()
    {
        c.m_ovpnLaunched.set(1);
        {
            std::lock_guard lock(c.m_quitWake.mutex());
        }
        c.m_quitWake.notifyAll();
    }
    void setLastCountAgo(int64_t seconds)
    {
        c.m_lastCountTime = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count() -
            seconds;
    }
    void setType(VpnType type) { c.m_connectionType = type; }
    void setStatusWord(StatusWord word)
    {
        std::unique_lock lock(c.m_stateLock);
        c.m_statusWord = word;
    }
    int statusWord()
    {
        std::shared_lock lock(c.m_stateLock);
        return c.m_statusWord;
    }
    VpnState ovpnState() { return c.ovpnStateNow(); }
    void setOvpnState(VpnState state)
    {
        {
            std::unique_lock lock(c.m_stateLock);
            c.m_ovpnState = state;
        }
        // The connection's own state changes queue a notification, which
        // wakes the threads resting on the state.
        {
            std::lock_guard wake(c.m_quitWake.mutex());
        }
        c.m_quitWake.notifyAll();
    }
    void setDoneParsingLog(bool done) { c.m_bDoneParsingOvpnLog = done; }
    void setReconnectCount(int count) { c.m_ovpnReconnectCount = count; }
    // What was queued so far, taken out of the queue (no notification
    // thread runs for a connection without init).
    std::vector<VpnNotification> takeQueued()
    {
        std::lock_guard lock(c.m_notifyMutex);
        std::vector<VpnNotification> taken(c.m_notifications.begin(), c.m_notifications.end());
        c.m_notifications.clear();
        return taken;
    }
    int sigtermResult() { return c.m_sigtermResult; }
    // The quit flag raised, as the clean-up does after its stop, and the
    // signal sender it ends gone.
    void quitAndEndTheSignalSender()
    {
        {
            std::lock_guard lock(c.m_quitWake.mutex());
            c.m_bQuitting = true;
        }
        c.m_quitWake.notifyAll();
        if (c.m_hSigtermThread.joinable())
            c.m_hSigtermThread.join();
    }
    void cleanup() { c.guardedOpenVpnCleanup(); }
    bool readProfile() { return c.readOvpnContents(); }
    void deleteFiles() { c.deleteOpenVpnFiles(); }
    // What a launch notes of the profile it starts openvpn with.
    void noteLaunch()
    {
        std::lock_guard lock(VTVPNConn::ovpnProfileMutex());
        c.noteOvpnProfileLaunched();
    }
    int connectsOwnDeletion() { return c.deleteProfile(); }
    std::vector<RouteEntry> tunnelRoutes()
    {
        std::lock_guard lock(c.m_routesMutex);
        return c.m_tunnelRoutes;
    }
    std::string profileDns()
    {
        std::lock_guard lock(c.m_routesMutex);
        return c.m_ovpnProfileDns;
    }
    std::string ca()
    {
        std::shared_lock lock(c.m_certsLock);
        return c.m_ipsecCa;
    }
    bool ensureWintun() { return c.ensureWintunAdapter(); }
    void removeTun(bool broken) { c.removeTunAdapter(broken); }
    void joinBrokenAdapterRemoval() { c.joinBrokenAdapterRemoval(); }
    // The owner without init's threads and start-up clean-up.
    void setOwner(VpnOwner* owner) { c.m_owner = owner; }
    std::vector<std::string> duplicates() { return c.duplicateWinTuns(); }
    void shortWintunWaits(int attempts)
    {
        c.m_ovpnWaits.wintunSettle = std::chrono::milliseconds(0);
        c.m_ovpnWaits.wintunRetryPause = std::chrono::milliseconds(0);
        c.m_ovpnWaits.wintunAttemptPause = std::chrono::milliseconds(1);
        c.m_ovpnWaits.wintunAttempts = attempts;
    }
    // As the connect enters its OpenVPN step: a stop that has sent its last
    // notice may still be ending (it clears the cancel last), so it is
    // waited out first and its cancel cleared.
    bool connectToOpenVpn()
    {
        while (c.m_bOvpnStopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        c.m_bConnCancel = false;
        return c.connectToOpenVpn(VTVPNConn::kOvpnProfile);
    }
    int launch() { return c.launchOpenVpn(VTVPNConn::kOvpnProfile); }
    bool scanLog(bool& fatal) { return c.checkOvpnLogForErrors(fatal); }
    static std::string commandLine(int port, bool devNode)
    {
        return VTVPNConn::openVpnCommandLine(VTVPNConn::kOvpnProfile, port, devNode);
    }

private:
    VTVPNConn& c;
};

using NoticeOwner = NoBridgeOwner;

// A management interface played by the test on a loopback port of its
// own: it accepts one client at a time, notes every byte the client sends,
// sends what the test tells it to and ends a session told to "exit".
class ScriptedManagement {
public:
    ScriptedManagement()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedManagement()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            if (m_client >= 0)
                ::shutdown(m_client, SHUT_RDWR);
        }
        m_acceptor.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }

    // Sent to every client as soon as it is accepted.
    void setGreeting(const std::string& greeting) { m_greeting = greeting; }
    // Answers sent when the client's received bytes end with a line equal
    // to the key (the line without its LF).
    void answer(const std::string& line, const std::string& reply)
    {
        std::lock_guard lock(m_mutex);
        m_answers.emplace_back(line, reply);
    }
    void send(const std::string& text)
    {
        std::lock_guard lock(m_mutex);
        if (m_client >= 0)
            ::send(m_client, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // Ends the current client's connection, as a killed openvpn does.
    void hangUp()
    {
        std::lock_guard lock(m_mutex);
        if (m_client >= 0)
            ::shutdown(m_client, SHUT_RDWR);
    }
    bool waitForLine(const std::string& line)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return hasLine(line); });
    }
    bool waitForClients(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_clients >= count; });
    }
    // The current client closed its end.
    bool waitForEnd()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_ended; });
    }
    std::string received()
    {
        std::lock_guard lock(m_mutex);
        return m_in;
    }

private:
    bool hasLine(const std::string& line)
    {
        size_t start = 0;
        for (size_t end; (end = m_in.find('\n', start)) != std::string::npos; start = end + 1) {
            if (m_in.compare(start, end - start, line) == 0)
                return true;
        }
        return false;
    }
    void acceptLoop()
    {
        while (true) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping) {
                    ::close(client);
                    return;
                }
                m_client = client;
                m_ended = false;
                ++m_clients;
                if (!m_greeting.empty())
                    ::send(client, m_greeting.data(), m_greeting.size(), MSG_NOSIGNAL);
                m_changed.notify_all();
            }
            char buffer[512];
            while (true) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                std::lock_guard lock(m_mutex);
                if (got <= 0) {
                    m_ended = true;
                    m_client = -1;
                    ::close(client);
                    m_changed.notify_all();
                    break;
                }
                m_in.append(buffer, static_cast<size_t>(got));
                for (const auto& [line, reply] : m_answers) {
                    const std::string key = line + "\n";
                    if (m_in.size() >= key.size() && m_in.compare(m_in.size() - key.size(), key.size(), key) == 0)
                        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                // openvpn answers "exit" by closing the session.
                const std::string exit = "exit\n";
                if (m_in.size() >= exit.size() && m_in.compare(m_in.size() - exit.size(), exit.size(), exit) == 0)
                    ::shutdown(client, SHUT_RDWR);
                m_changed.notify_all();
            }
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_greeting = ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
    std::vector<std::pair<std::string, std::string>> m_answers;
    std::string m_in;
    int m_client = -1;
    int m_clients = 0;
    bool m_ended = false;
    bool m_stopping = false;
};

// A port nothing listens on.
inline int closedPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// A fresh simulated root for each test.
class OpenVpnTest : public testing::Test {
protected:
    SimRootGuard m_root;
};
