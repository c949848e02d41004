/*
 * Implements a network configuration object with a machine-wide write lock and IPv6 bindings that
 * are changed in two steps. An object comes from create, and Initialize must precede listing,
 * enabling and applying. Enable only notes the wanted state in m_pending, which EnumComponents
 * already shows, and Apply writes it to the interfaces in one transaction if the object holds the
 * lock. The lock is a single database row naming process and object, so it works between processes
 * and between objects of one process.
 */
#include "platform/net/NetCfg.h"

#include "platform/net/NetState.h"
#include "platform/processes/ProcessIdentity.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/system/Com.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

namespace kyv::platform {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS netcfg_lock(
    id INTEGER PRIMARY KEY CHECK (id = 1), holder TEXT NOT NULL, pid INTEGER NOT NULL,
    start TEXT NOT NULL, owner INTEGER NOT NULL);
)";

// How often a waiting AcquireWriteLock looks again; the holder is another
// process, which has no way to wake us.
constexpr std::chrono::milliseconds kLockPoll{20};

// Numbers the objects of this process. It is atomic because objects may be created on several
// threads, and two with one serial could take each other's lock.
std::atomic<uint64_t> s_serials{0};

const HostState::Tables kTables{"netcfg", kSchema};

// The lock's table beside the interfaces that Apply writes.
HostState& state()
{
    HostState::of(NetState::kTables);
    return HostState::of(kTables);
}

// Gives GUIDs one spelling, since m_pending is keyed by text. The unsigned char parameter keeps
// bytes above 127 from reaching toupper as negative values.
std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

struct Holder {
    std::string description;
    uint32_t pid = 0;
    uint64_t owner = 0;
};

// The lock's holder while its process still runs (the same process, not a
// later one of that id).
std::optional<Holder> liveHolder(HostState::Tx& tx)
{
    auto rows = tx.query("SELECT holder, pid, start, owner FROM netcfg_lock WHERE id = 1");
    if (rows.empty())
        return std::nullopt;
    Holder holder{*rows[0][0], static_cast<uint32_t>(std::stoul(*rows[0][1])), std::stoull(*rows[0][3])};
    // A process id can be reused, so the start time must match the recorded one as well. If it is
    // empty or differs, the lock counts as free, and the leftover row stays until the next
    // AcquireWriteLock replaces it.
    const std::string start = ProcessLauncher::startTime(holder.pid);
    if (start.empty() || start != *rows[0][2])
        return std::nullopt;
    return holder;
}

std::string tokenFor(const NetInterface& interface)
{
    return std::string(NetCfg::kTcpip6) + "->" + upper(interface.guid);
}

} // namespace

NetCfg::NetCfg() : m_serial(++s_serials) { }

NetCfg::~NetCfg()
{
    if (m_locked)
        ReleaseWriteLock();
}

int32_t NetCfg::create(std::unique_ptr<NetCfg>& created)
{
    if (!Com::isInitialized())
        return kComNotInitialized;
    created.reset(new NetCfg());
    return kOk;
}

bool NetCfg::holdsLock() const
{
    return m_locked;
}

// Tries at least once, so a timeout of 0 is a single attempt. An object that already holds the
// lock gets it again and its description is rewritten, while another object in the same process
// has to wait like a foreign one.
int32_t NetCfg::AcquireWriteLock(uint32_t timeoutMs, const std::string& clientDescription, std::string* holder)
{
    const uint32_t pid = ProcessIdentity::processId();
    const std::string start = ProcessLauncher::startTime(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::optional<Holder> other;
        // The check and the write share one transaction. Split in two, they would let two waiting
        // processes both find the lock free.
        state().transaction([&](HostState::Tx& tx) {
            other = liveHolder(tx);
            if (other && other->pid == pid && other->owner == m_serial)
                other.reset();
            if (other)
                return;
            tx.exec("INSERT OR REPLACE INTO netcfg_lock(id, holder, pid, start, owner) VALUES(1, CAST(? AS TEXT), "
                    "CAST(? AS INTEGER), CAST(? AS TEXT), CAST(? AS INTEGER))",
                    {clientDescription, std::to_string(pid), start, std::to_string(m_serial)});
        });
        if (!other) {
            m_locked = true;
            return kOk;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (holder)
                *holder = other->description;
            return kFalse;
        }
        // Sleeps no longer than the time left. With a timeout of 50 ms the waits are about 20, 20
        // and 10 ms, followed by a last attempt.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLockPoll, deadline - std::chrono::steady_clock::now()));
    }
}

int32_t NetCfg::ReleaseWriteLock()
{
    if (!m_locked)
        return kFalse;
    m_locked = false;
    state().transaction([&](HostState::Tx& tx) {
        // Matching on process and serial means that only this object's own row is removed, not one
        // that a later holder has written.
        tx.exec("DELETE FROM netcfg_lock WHERE id = 1 AND pid = CAST(? AS INTEGER) AND owner = CAST(? AS INTEGER)",
                {std::to_string(ProcessIdentity::processId()), std::to_string(m_serial)});
    });
    return kOk;
}

int32_t NetCfg::Initialize()
{
    if (m_initialized)
        return kAlreadyInitialized;
    m_initialized = true;
    return kOk;
}

int32_t NetCfg::Uninitialize()
{
    if (!m_initialized)
        return kNotInitialized;
    m_initialized = false;
    m_pending.clear();
    return kOk;
}

int32_t NetCfg::QueryNetCfgClass(const std::string& classGuid)
{
    if (!m_initialized)
        return kNotInitialized;
    return upper(classGuid) == kNetTransportClass ? kOk : kInvalidArg;
}

// The caller's vector is cleared only after the class check, so a failing call leaves it as it
// was. "ms_tcpip" is listed without binding paths.
int32_t NetCfg::EnumComponents(const std::string& classGuid, std::vector<Component>& components)
{
    if (int32_t result = QueryNetCfgClass(classGuid))
        return result;
    components.clear();
    components.push_back(Component{"ms_tcpip", {}});
    state().read([&](HostState::Tx& tx) {
        // Only the stored value "0" hides the IPv6 transport; a setting that was never written
        // counts as installed.
        if (NetState::setting(tx, kTcpip6InstalledSetting) == "0")
            return;
        Component tcpip6{kTcpip6, {}};
        for (const NetInterface& interface : NetState::interfaces(tx)) {
            if (interface.hidden)
                continue;
            auto pending = m_pending.find(upper(interface.guid));
            // A change still pending in this object is shown in place of the stored state. Other
            // objects see it only after Apply.
            tcpip6.pathsBelow.push_back(
                BindingPath{tokenFor(interface), pending == m_pending.end() ? interface.ipv6Enabled : pending->second});
        }
        components.push_back(tcpip6);
    });
    return kOk;
}

int32_t NetCfg::Enable(const BindingPath& path, bool enable)
{
    if (!m_initialized)
        return kNotInitialized;
    const std::string prefix = std::string(kTcpip6) + "->";
    if (!path.token.starts_with(prefix))
        return kInvalidArg;
    // The GUID is not looked up here. One that matches no interface stays in m_pending without
    // effect, because Apply goes through the interfaces and not through the map.
    m_pending[upper(path.token.substr(prefix.size()))] = enable;
    return kOk;
}

int32_t NetCfg::Apply()
{
    if (!m_initialized)
        return kNotInitialized;
    if (!holdsLock())
        return kNoWriteLock;
    state().transaction([&](HostState::Tx& tx) {
        for (NetInterface interface : NetState::interfaces(tx)) {
            auto pending = m_pending.find(upper(interface.guid));
            // Interfaces whose state already matches are skipped, since updateInterface would
            // count a change even when nothing differs.
            if (pending == m_pending.end() || interface.ipv6Enabled == pending->second)
                continue;
            interface.ipv6Enabled = pending->second;
            NetState::updateInterface(tx, interface);
        }
    });
    // Cleared only after the transaction has returned. If it throws, the pending changes are still
    // there for another Apply.
    m_pending.clear();
    return kOk;
}

std::string NetCfg::lockHolder()
{
    std::string description;
    state().read([&](HostState::Tx& tx) {
        if (auto holder = liveHolder(tx))
            description = holder->description;
    });
    return description;
}

} // namespace kyv::platform
