/*
 * Pins down which port PortHunt offers next and which listen errors let the hunt go on. An
 * in-memory Store stands in for the settings: its getter yields the starting port, its setter
 * records each write and returns a chosen error. Listen failures are built as values, so no socket
 * is opened.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "agent/components/sentrelliaison/BridgeServer.h"
#include "agent/components/sentrelliaison/PortHunt.h"

using kyv::agent::Error;
using kyv::agent::sentrelliaison::BridgeServer;
using kyv::agent::sentrelliaison::PortHunt;
using kyv::agent::sentrelliaison::SocketCallError;

namespace {

// getter() and setter() return closures that hold this object's address, so it must outlive their
// use.
struct Store {
    std::int64_t stored;
    std::vector<std::int64_t> writes;
    Error failure;
    PortHunt::PortGetter getter()
    {
        return [this] { return stored; };
    }
    PortHunt::PortSetter setter()
    {
        return [this](std::int64_t port) {
            writes.push_back(port);
            return failure;
        };
    }
};

Error socketError(int code)
{
    return Error::of(SocketCallError{"127.0.0.1:2000", "bind", code});
}

} // namespace

TEST(PortHunt, FirstPortComesFromTheStoreOnceThenCountsUpAndWraps)
{
    // What the store's getter yields (it already maps bad values to 2000).
    struct Case {
        std::int64_t stored;
        std::vector<int> ports;
    };
    for (const Case& c : {Case{2000, {2000, 2001}}, Case{5000, {5000, 5001}}, Case{65535, {65535, 2000, 2001}},
                          Case{2001, {2001, 2002}}}) {
        PortHunt hunt;
        Store store{c.stored, {}, {}};
        int port = 0;
        for (int expected : c.ports) {
            // Each call gets the port tried before, 0 at first. With 65535 stored, 0 gives 65535,
            // 65535 wraps to 2000, and 2000 gives 2001.
            auto next = hunt.nextHTTPSPort(port, store.getter(), store.setter());
            ASSERT_FALSE(next.err);
            EXPECT_EQ(next.value, expected) << "stored " << c.stored;
            port = next.value;
            store.stored = 9000; // read only on the first try
        }
        // Every port offered is written back once, in order, including the first one that came
        // from the store.
        EXPECT_EQ(store.writes, std::vector<std::int64_t>(c.ports.begin(), c.ports.end()));
    }
}

TEST(PortHunt, StoringFailureIsReturned)
{
    PortHunt hunt;
    Store store{4000, {}, Error::make("access denied")};
    auto next = hunt.nextHTTPSPort(0, store.getter(), store.setter());
    // The chosen port is still returned beside the error.
    EXPECT_EQ(next.value, 4000);
    EXPECT_TRUE(next.err);
}

TEST(PortHunt, OnlyBusyOrRefusedPortsContinueTheHunt)
{
    EXPECT_FALSE(PortHunt::stopHTTPSPortHunt(socketError(EADDRINUSE)));
    EXPECT_FALSE(PortHunt::stopHTTPSPortHunt(socketError(10048)));
    // A reserved port is skipped instead of ending the bridge and the agent.
    EXPECT_FALSE(PortHunt::stopHTTPSPortHunt(socketError(EACCES)));
    EXPECT_FALSE(PortHunt::stopHTTPSPortHunt(socketError(10013)));
    // From here on the hunt must end: another port number wouldn't cure these.
    EXPECT_TRUE(PortHunt::stopHTTPSPortHunt(socketError(EADDRNOTAVAIL)));
    EXPECT_TRUE(PortHunt::stopHTTPSPortHunt(BridgeServer::ErrServerClosed()));
    EXPECT_TRUE(PortHunt::stopHTTPSPortHunt(Error{}));
    // Only the socket error's code counts; matching text in a plain error does not.
    EXPECT_TRUE(PortHunt::stopHTTPSPortHunt(Error::make("address already in use")));
    EXPECT_TRUE(PortHunt::isPortInUse(Error::wrap("listen", socketError(EADDRINUSE))));
    // Narrower than the rule for going on: a refused port continues the hunt without counting as
    // in use.
    EXPECT_FALSE(PortHunt::isPortInUse(socketError(EACCES)));
    EXPECT_EQ(socketError(EADDRINUSE).text(), "listen tcp 127.0.0.1:2000: bind: address already in use");
}
