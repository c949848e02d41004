/*
 * Sends service events to the console, the Windows event log or nowhere, behind one interface, and
 * registers or removes the registry key that names an event source. One process-wide sink, held
 * under a mutex, starts as the silent one, so events can be reported before setElog has installed
 * another. Registering the source is separate from opening a sink, and opening does not check for
 * the key.
 */
#include "agent/kyv_agent/kyvservice/EventSink.h"

#include <cstdio>
#include <mutex>

#include "agent/kyv_agent/kyvservice/Win32Error.h"
#include "platform/system/EventLog.h"
#include "platform/registry/Registry.h"

namespace kyv::agent::kyvservice {

namespace {

using platform::Registry;
using platform::Win32Error;

class ConsoleSink : public EventSink {
public:
    explicit ConsoleSink(std::string name) : name_(std::move(name)) {}
    void Info(uint32_t eventId, const std::string& text) override { write("info", eventId, text); }
    void Error(uint32_t eventId, const std::string& text) override { write("error", eventId, text); }
    void Close() override {}

private:
    void write(const char* kind, uint32_t eventId, const std::string& text)
    {
        // For a sink named agent, Info(1, "started") prints agent.info(1): started.
        std::string line = name_ + "." + kind + "(" + std::to_string(eventId) + "): " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    std::string name_;
};

// Keeps just the source name and passes it with each report, so no handle is held and Close has
// nothing to do.
class EventLogSink : public EventSink {
public:
    explicit EventLogSink(std::string source) : source_(std::move(source)) {}
    void Info(uint32_t eventId, const std::string& text) override
    {
        platform::EventLog::report(source_, platform::EventLog::kInformation, eventId, text);
    }
    void Error(uint32_t eventId, const std::string& text) override
    {
        platform::EventLog::report(source_, platform::EventLog::kError, eventId, text);
    }
    void Close() override {}

private:
    std::string source_;
};

class NoSink : public EventSink {
public:
    void Info(uint32_t, const std::string&) override {}
    void Error(uint32_t, const std::string&) override {}
    void Close() override {}
};

std::mutex elogMutex;
// Never null, which lets elog() dereference it without a check.
std::unique_ptr<EventSink> current = std::make_unique<NoSink>();

std::string sourceKey(const std::string& name)
{
    return std::string("HKLM\\") + platform::EventLog::kApplicationSources + "\\" + name;
}

} // namespace

std::unique_ptr<EventSink> consoleSink(const std::string& name)
{
    return std::make_unique<ConsoleSink>(name);
}

std::unique_ptr<EventSink> openEventLog(const std::string& name, ::kyv::agent::Error& err)
{
    err = {};
    // An empty source name is the only thing refused here; err is cleared first, so a caller may
    // reuse an old one.
    if (name.empty()) {
        err = win32Error(Win32Error::kInvalidParameter);
        return nullptr;
    }
    return std::make_unique<EventLogSink>(name);
}

// The lock covers fetching the pointer, not the use of the reference, which holds until setElog
// replaces the sink.
EventSink& elog()
{
    std::lock_guard lock(elogMutex);
    return *current;
}

void setElog(std::unique_ptr<EventSink> sink)
{
    std::lock_guard lock(elogMutex);
    // Null puts the silent sink back, and the previous sink is destroyed by the assignment.
    current = sink ? std::move(sink) : std::make_unique<NoSink>();
}

::kyv::agent::Error SetupEventLogSource(const std::string& name)
{
    const std::string key = sourceKey(name);
    // Names the 64-bit registry view explicitly, so that the key is the same one whatever the
    // bitness of the process.
    const auto view = Registry::View::Native64;
    // An existing key is reported as an error and left untouched.
    if (Registry::keyExists(key, view))
        return ::kyv::agent::Error::make(std::string(platform::EventLog::kApplicationSources) + "\\" + name +
                                         " registry key already exists");
    if (uint32_t code = Registry::createKey(key, view)) return win32Error(code);
    // EventCreate.exe supplies generic messages that show the reported text as it is, for event
    // ids 1 to 1000. Its path is stored as an expandable string, so %SystemRoot% is resolved by
    // the reader. TypesSupported is the OR of the three event kinds.
    const std::pair<const char*, Registry::Value> values[] = {
        {"CustomSource", Registry::Value::dword(1)},
        {"EventMessageFile", Registry::Value::text("%SystemRoot%\\System32\\EventCreate.exe", Registry::REG_EXPAND_SZ_TYPE, true)},
        {"TypesSupported",
         Registry::Value::dword(platform::EventLog::kError | platform::EventLog::kWarning | platform::EventLog::kInformation)},
    };
    for (const auto& [valueName, value] : values) {
        if (uint32_t code = Registry::setValue(key, valueName, view, value)) {
            // Undoes the half-written key; left behind, it would make the next attempt fail with
            // "already exists". The error returned is that of the failed write, not of this
            // clean-up.
            Registry::deleteKey(key, view);
            return win32Error(code);
        }
    }
    return {};
}

::kyv::agent::Error RemoveEventLogSource(const std::string& name)
{
    // A key that cannot be deleted comes back as the error of its Win32 code.
    if (uint32_t code = Registry::deleteKey(sourceKey(name), Registry::View::Native64)) return win32Error(code);
    return {};
}

} // namespace kyv::agent::kyvservice
