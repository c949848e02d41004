#pragma once

#include "platform/sockets/LoopbackSocket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// The background services' client of the core's command socket: at most one
// connection to the local host at the port the core publishes, greeted with the
// service byte, commands written as one JSON text per line, and every
// notification record the core sends handed whole to the owner's callback on
// a thread of its own. The owner's tick connects and reconnects; the thread
// only receives.
class KYVSocket {
public:
    using Callback = void (*)(void* user, const char* text);

    // How long one connect may stay in progress before it counts as failed.
    static constexpr std::chrono::milliseconds kConnectLimit{5000};
    // A record still without its end past this size is dropped.
    static constexpr size_t kMaxRecord = 1 << 20;
    static constexpr size_t kReceiveSize = 16384;
    // How often a listener that stays refused is named again in the log.
    static constexpr int64_t kRefusalLogSeconds = 3600;

    KYVSocket();
    ~KYVSocket();
    KYVSocket(const KYVSocket&) = delete;
    KYVSocket& operator=(const KYVSocket&) = delete;

    // 0, or -1 when the notification thread cannot be made.
    int start(void* user, Callback callback);
    // Told, on whichever thread saw it, each time the connection is made or
    // lost, so that the owner's loop can wait for it instead of looking.
    // Set before start; it must not call back into the socket.
    void setConnectionCallback(std::function<void()> callback);
    void setPort(int port);
    bool ensureConnected();
    void sendCommand(int command, int state, bool retry);
    void sendText(const std::string& text, bool retry);
    // Stops the thread's loop and closes the connection; join() then waits
    // for the thread.
    void finalize();
    void join();

    // The command text of the service clients: json-c's spaced form.
    static std::string commandText(int command, int state);

private:
    bool connectToCore();
    bool listenerIsTrusted(int socket);
    void closeSocket();
    // Makes the notification thread look at its socket and stop flag again.
    void wakeWatcher();
    void watchNotifications();
    void deliverRecords(const char* data, size_t size);

    std::atomic<bool> m_stop{false};
    bool m_started = false;
    std::atomic<int> m_socket{kyv::platform::LoopbackSocket::kInvalid};
    int m_wakeRead = kyv::platform::LoopbackSocket::kInvalid;
    int m_wakeWrite = kyv::platform::LoopbackSocket::kInvalid;
    std::mutex m_mutex;
    std::thread m_thread;
    void* m_user = nullptr;
    Callback m_callback = nullptr;
    std::function<void()> m_connectionCallback;
    std::atomic<int> m_port{-1};
    // Counts the connections made, so that the thread knows a new one.
    uint64_t m_connection = 0;
    // The listener last refused, and when that was logged (under m_mutex).
    std::string m_refused;
    int64_t m_refusedLoggedAt = 0;
    // Bytes of a record whose end has not arrived yet (notification thread only).
    std::string m_pending;
};
