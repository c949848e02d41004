/*
 * Sorts destinations into those that get real packets and those that only get a simulated answer.
 * check asks mayReallySend first; for the rest it looks up the reachability table and writes the
 * attempt to the journal. setReachable and forget edit that table under the same canonical
 * spelling that check looks up. Both tables live in the host state, and nothing is cached here, so
 * each call sees what is stored at that time.
 */
#include "platform/sockets/OutboundGuard.h"

#include "platform/host/HostState.h"

#include <arpa/inet.h>

#include <cstring>
#include <fstream>

namespace kyv::platform {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS outbound_reachability(
    address TEXT PRIMARY KEY,
    reachable INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS outbound_journal(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    program TEXT NOT NULL,
    kind TEXT NOT NULL,
    address TEXT NOT NULL,
    port INTEGER NOT NULL,
    verdict TEXT NOT NULL);
)";

constexpr HostState::Tables kTables{"outbound", kSchema};

// One spelling per address, so that the table matches however it was written.
std::optional<std::string> canonical(std::string_view text)
{
    // inet_pton needs terminated text, which a string_view does not promise, hence the copy.
    std::string given(text);
    in_addr v4{};
    in6_addr v6{};
    char out[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, given.c_str(), &v4) == 1)
        return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::optional<std::string>(out) : std::nullopt;
    // Parsing and printing again settles case and zero runs: "2001:DB8:0:0:0:0:0:1" becomes
    // "2001:db8::1". Host names parse as neither family and give nullopt.
    if (::inet_pton(AF_INET6, given.c_str(), &v6) == 1)
        return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::optional<std::string>(out) : std::nullopt;
    return std::nullopt;
}

bool inRange(const in_addr& address, const char* network, int bits)
{
    in_addr base{};
    ::inet_pton(AF_INET, network, &base);
    uint32_t mask = bits == 0 ? 0 : htonl(~0u << (32 - bits));
    return (address.s_addr & mask) == (base.s_addr & mask);
}

std::string programName()
{
    // The kernel keeps at most 15 characters of the name here, so longer program names are
    // journaled cut off. If the file cannot be read the name is empty.
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

bool OutboundGuard::mayReallySend(std::string_view address)
{
    std::string given(address);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, given.c_str(), &v4) == 1)
        return inRange(v4, "127.0.0.0", 8) || inRange(v4, "198.18.0.0", 15) || inRange(v4, "192.0.0.0", 29);
    if (::inet_pton(AF_INET6, given.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            in_addr mapped{};
            std::memcpy(&mapped, v6.s6_addr + 12, sizeof mapped);
            char text[INET_ADDRSTRLEN] = {};
            return ::inet_ntop(AF_INET, &mapped, text, sizeof text) && mayReallySend(text);
        }
    }
    return false;
}

OutboundGuard::Verdict OutboundGuard::check(std::string_view kind, std::string_view address, int port)
{
    if (mayReallySend(address))
        return Verdict::Send;
    std::optional<std::string> key = canonical(address);
    bool reachable = false;
    // The lookup and the journal entry share one transaction, so the entry records the very
    // verdict that is returned. Without a key the table is not asked, and the attempt is journaled
    // under the text as given.
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        if (key) {
            auto rows = tx.query("SELECT reachable FROM outbound_reachability WHERE address = ?", {*key});
            // A missing row or a missing value both compare unequal to "1" and so count as
            // unreachable.
            reachable = !rows.empty() && rows[0][0] == std::optional<std::string>("1");
        }
        tx.exec("INSERT INTO outbound_journal(program, kind, address, port, verdict) VALUES(?, ?, ?, ?, ?)",
                {programName(), std::string(kind), key.value_or(std::string(address)), std::to_string(port),
                 reachable ? "reachable" : "unreachable"});
    });
    return reachable ? Verdict::Reachable : Verdict::Unreachable;
}

void OutboundGuard::setReachable(std::string_view address, bool reachable)
{
    std::string key = canonical(address).value_or(std::string(address));
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        // The address is the primary key, so seeding it again replaces the earlier answer instead
        // of adding a row.
        tx.exec("INSERT INTO outbound_reachability(address, reachable) VALUES(?, ?) "
                "ON CONFLICT(address) DO UPDATE SET reachable = excluded.reachable",
                {key, reachable ? "1" : "0"});
    });
}

void OutboundGuard::forget(std::string_view address)
{
    // Uses the same fallback to the raw text as setReachable, so that it finds the row stored
    // there.
    std::string key = canonical(address).value_or(std::string(address));
    HostState::of(kTables).transaction([&](HostState::Tx& tx) { tx.exec("DELETE FROM outbound_reachability WHERE address = ?", {key}); });
}

std::vector<OutboundGuard::Reachability> OutboundGuard::table()
{
    std::vector<Reachability> out;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        for (auto& row : tx.query("SELECT address, reachable FROM outbound_reachability ORDER BY address"))
            out.push_back({*row[0], *row[1] == "1"});
    });
    return out;
}

std::vector<OutboundGuard::Attempt> OutboundGuard::journal()
{
    std::vector<Attempt> out;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        // The columns are declared NOT NULL, which the unchecked dereferences rely on; port was
        // written with to_string, so stoi can read it back.
        for (auto& row : tx.query("SELECT program, kind, address, port, verdict FROM outbound_journal ORDER BY id"))
            out.push_back({*row[0], *row[1], *row[2], std::stoi(*row[3]), *row[4]});
    });
    return out;
}

void OutboundGuard::clearJournal()
{
    HostState::of(kTables).transaction([](HostState::Tx& tx) { tx.exec("DELETE FROM outbound_journal"); });
}

} // namespace kyv::platform
