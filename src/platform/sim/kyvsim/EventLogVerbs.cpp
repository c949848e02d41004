/*
 * Prints the events that EventLog holds, one line each, optionally narrowed to one source. With no
 * argument an empty source is passed to the query; more than one argument prints the usage and
 * returns 2.
 */
#include <iostream>

#include "platform/system/EventLog.h"
#include "KyvsimVerb.h"

using kyv::platform::EventLog;

namespace {

const char* typeName(uint16_t type)
{
    switch (type) {
    case EventLog::kError: return "error";
    case EventLog::kWarning: return "warning";
    default: return "info";
    }
}

int show(const std::vector<std::string>& args)
{
    if (args.size() > 1) {
        std::cerr << "usage: kyvsim eventlog [SOURCE]\n";
        return 2;
    }
    for (const auto& e : EventLog::events(args.empty() ? std::string() : args[0]))
        std::cout << e.source << "." << typeName(e.type) << "(" << e.eventId << "): " << e.text << "\n";
    return 0;
}

KyvsimVerb eventlogVerb("eventlog", "[SOURCE]", show);

} // namespace
