/*
 * Runs real curl transfers on handles from CurlGuard::newHandle under a simulated root, then
 * compares each curl result with what OutboundGuard journaled. fetch makes a fresh handle per
 * call, so a transfer works with the guard and hosts file state of that moment. OneReplyServer
 * supplies a real loopback peer, and collect gathers the body it sends. The journal is shared by
 * the transfers of a test, so its entries are checked in call order.
 */
#include "support/SimRootGuard.h"

#include "platform/sockets/CurlGuard.h"
#include "platform/sockets/HostsFile.h"
#include "platform/sockets/OutboundGuard.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

using kyv::platform::CurlGuard;
using kyv::platform::OutboundGuard;

namespace {

// Answers one HTTP request on 127.0.0.1, on a port the kernel picks.
struct OneReplyServer {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stays 0 when the constructor could not set up the listener; tests check it before they build
    // a URL.
    int port = 0;
    std::thread thread;
    OneReplyServer()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zeroed sin_port lets bind choose a port, which getsockname then reads back. A
        // failure leaves the thread unstarted.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        // Started after listen, so a client that connects before accept runs waits in the backlog
        // instead of being refused.
        thread = std::thread([this] {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client < 0)
                return;
            // The request is read but not examined; closing with unread bytes could reset the
            // connection before the client has the reply.
            char request[4096];
            (void)::recv(client, request, sizeof request, 0);
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
            (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        });
    }
    // The shutdown wakes an accept that no client ever reached; without it join would wait
    // forever. The descriptor is closed after the join, so its number cannot be reused while the
    // thread still needs it.
    ~OneReplyServer()
    {
        ::shutdown(fd, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        ::close(fd);
    }
};

// Curl may deliver a body in several pieces, hence the append. Returning less than it offered
// would make curl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Appends to body without clearing it, so a caller that compares the text passes an empty string.
CURLcode fetch(const std::string& url, std::string& body)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(CurlGuard::newHandle(), &curl_easy_cleanup);
    if (!handle)
        return CURLE_FAILED_INIT;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    return curl_easy_perform(handle.get());
}

} // namespace

TEST(CurlGuard, TransfersLeaveOnlyForLoopbackAndNamesAreNotLookedUp)
{
    SimRootGuard root;
    // Makes the second case differ from the first in its journal verdict, though both transfers
    // end in the same curl error.
    OutboundGuard::setReachable("8.8.4.4", true);
    struct Case {
        const char* url;
        CURLcode result;
    };
    // A reachable address has no simulated web server: it too fails to connect.
    for (const Case& c : {Case{"http://8.8.8.8:8080/x", CURLE_COULDNT_CONNECT}, Case{"http://8.8.4.4/x", CURLE_COULDNT_CONNECT},
                          Case{"https://[2001:4860:4860::8888]/x", CURLE_COULDNT_CONNECT},
                          Case{"https://api.example.test/v2/agent/home", CURLE_COULDNT_RESOLVE_HOST}}) {
        std::string body;
        EXPECT_EQ(fetch(c.url, body), c.result) << c.url;
    }
    const auto journal = OutboundGuard::journal();
    // One entry per case: three stopped at the connection, and the name stopped earlier, at its
    // lookup, so it is journaled as dns.
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].kind + " " + journal[0].address + " " + std::to_string(journal[0].port) + " " + journal[0].verdict,
              "http 8.8.8.8 8080 unreachable");
    EXPECT_EQ(journal[1].address + " " + journal[1].verdict, "8.8.4.4 reachable");
    // The address is journaled without the brackets the URL needs around it.
    EXPECT_EQ(journal[2].address, "2001:4860:4860::8888");
    EXPECT_EQ(journal[3].kind + " " + journal[3].address + " " + journal[3].verdict, "dns api.example.test unreachable");

    // Loopback, by address or as localhost, is really fetched and not journaled.
    OutboundGuard::clearJournal();
    // Each host gets its own server, since one answers a single request.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        OneReplyServer server;
        ASSERT_NE(server.port, 0);
        std::string body;
        EXPECT_EQ(fetch("http://" + std::string(host) + ":" + std::to_string(server.port) + "/", body), CURLE_OK) << host;
        EXPECT_EQ(body, "ok");
    }
    EXPECT_TRUE(OutboundGuard::journal().empty());
}

TEST(CurlGuard, NamesOfTheHostsFileReachTheirAddressOnAnyPort)
{
    SimRootGuard root;
    std::filesystem::create_directories(kyv::platform::HostsFile::path().parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the first fetch.
    std::ofstream(kyv::platform::HostsFile::path()) << "127.0.0.1 api.example.test\r\n203.0.113.5 far.example.test\r\n";
    for (int round = 0; round < 2; ++round) {
        OneReplyServer server;
        ASSERT_NE(server.port, 0);
        std::string body;
        // The upper-case API must match the lower-case name in the file.
        EXPECT_EQ(fetch("http://API.example.test:" + std::to_string(server.port) + "/v2/agent/home", body), CURLE_OK);
        EXPECT_EQ(body, "ok");
    }
    // The address still passes the outbound guard, and only the name the file
    // lacks went to a DNS server.
    std::string body;
    EXPECT_EQ(fetch("http://far.example.test:9/", body), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(fetch("http://other.example.test/", body), CURLE_COULDNT_RESOLVE_HOST);
    const auto journal = OutboundGuard::journal();
    // The two loopback rounds left no entries, so the journal starts with the far address.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].kind + " " + journal[0].address + " " + std::to_string(journal[0].port), "http 203.0.113.5 9");
    EXPECT_EQ(journal[1].kind + " " + journal[1].address, "dns other.example.test");

    // A handle made after the line went no longer has it.
    std::ofstream(kyv::platform::HostsFile::path(), std::ios::trunc) << "# empty\r\n";
    // Listens on loopback so that a leftover mapping would connect and the expected lookup error
    // would not appear.
    OneReplyServer server;
    EXPECT_EQ(fetch("http://api.example.test:" + std::to_string(server.port) + "/", body), CURLE_COULDNT_RESOLVE_HOST);
}
