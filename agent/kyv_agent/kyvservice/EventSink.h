#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/typedefs/Error.h"

namespace kyv::agent::kyvservice {

// Where the service host writes its events: the Windows event log source
// named like the service, or the console in standalone mode.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void Info(uint32_t eventId, const std::string& text) = 0;
    virtual void Error(uint32_t eventId, const std::string& text) = 0;
    virtual void Close() = 0;
};

// One line on standard output per event: "<name>.info(1): text".
std::unique_ptr<EventSink> consoleSink(const std::string& name);
// The event log source of that name on the local machine.
std::unique_ptr<EventSink> openEventLog(const std::string& name, ::kyv::agent::Error& err);

// The process-wide sink; events written before runService set one are dropped.
EventSink& elog();
void setElog(std::unique_ptr<EventSink> sink);

// Registers the source in the Application log, as EventCreate's messages
// describe it; fails when the source's key exists already.
::kyv::agent::Error SetupEventLogSource(const std::string& name);
::kyv::agent::Error RemoveEventLogSource(const std::string& name);

} // namespace kyv::agent::kyvservice
