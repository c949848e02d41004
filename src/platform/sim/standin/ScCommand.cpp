/*
 * Answers the sc command by translating its words into ServiceControlManager calls and printing
 * the outcome through ServiceReport. sc() checks the argument count and picks the verb; most verbs
 * then go through withOpened(), which opens the service with the rights that verb asks for and
 * runs a lambda on the handle. Manager calls return zero for success, and any other value becomes
 * both the report and the exit code through fail(). Arguments that do not fit a verb end in
 * usage().
 */
#include "StandinCommand.h"

#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceReport.h"
#include "platform/services/ServiceSecurity.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>

namespace {
using namespace kyv::platform;
using SCM = ServiceControlManager;

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The error code itself becomes the exit code, and the text goes to standard output, leaving
// standard error empty.
StandinResult fail(std::string_view call, uint32_t error)
{
    return StandinResult{error, ServiceReport::failed(call, error), ""};
}

StandinResult ok(std::string text)
{
    return StandinResult{0, std::move(text), ""};
}

// sc takes options as "name=" followed by the value as the next argument.
std::optional<std::map<std::string, std::string>> options(const std::vector<std::string>& args, size_t from)
{
    // Keys are stored in lower case with their "=", values as typed. "start= auto" arrives as two
    // words and becomes {"start=", "auto"}; "start=auto" as one word does not end in "=" and makes
    // the whole list invalid. A repeated key keeps its last value.
    std::map<std::string, std::string> out;
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& key = args[i];
        if (key.size() < 2 || key.back() != '=' || i + 1 >= args.size())
            return std::nullopt;
        out[lower(key)] = args[++i];
    }
    return out;
}

// Shared answer for unknown verbs, missing arguments and bad option values; it always exits with
// 87.
StandinResult usage(const std::string& verb)
{
    return StandinResult{87, "DESCRIPTION:\r\n        sc " + verb + " is not understood with these arguments.\r\n", ""};
}

// The digit check comes first because stoul alone would accept a sign, leading blanks or trailing
// letters: "-1" and "5s" are refused here.
std::optional<uint32_t> number(const std::string& text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(text));
}

// With a name only that service is asked; without one, every listed service is opened in turn. The
// first error ends the call and drops the text gathered so far.
StandinResult query(const std::vector<std::string>& args, bool extended)
{
    std::vector<std::string> names;
    if (args.size() >= 2) {
        names.push_back(args[1]);
    } else {
        names = SCM::listServices();
    }
    std::string out;
    for (const auto& name : names) {
        SCM::Handle handle;
        if (uint32_t error = SCM::openService(name, ServiceSecurity::kQueryStatus, handle))
            return fail("EnumQueryServicesStatus:OpenService", error);
        SCM::Status status;
        if (uint32_t error = SCM::queryStatus(handle, status))
            return fail("QueryServiceStatus", error);
        // Without a name sc lists the active services only.
        if (args.size() < 2 && status.currentState == SCM::kStopped)
            continue;
        out += ServiceReport::status(handle.name, status, extended);
    }
    return ok(out);
}

// Opens the service, runs fn on the handle and returns its result unchanged. The handle is local
// to this call, so fn must not keep a reference to it. When opening fails, fn never runs.
template <typename Fn>
StandinResult withOpened(const std::string& name, uint32_t access, Fn fn)
{
    SCM::Handle handle;
    if (uint32_t error = SCM::openService(name, access, handle))
        return fail("OpenService", error);
    return fn(handle);
}

StandinResult start(const std::vector<std::string>& args)
{
    // The query right is needed besides the start right because the status is read back for the
    // report. Words after the service name become the service's start arguments; sc() has already
    // made sure that args[1] exists, so begin() + 2 is in range.
    return withOpened(args[1], ServiceSecurity::kStart | ServiceSecurity::kQueryStatus, [&](const SCM::Handle& handle) {
        if (uint32_t error = SCM::startService(handle, std::vector<std::string>(args.begin() + 2, args.end())))
            return fail("StartService", error);
        SCM::Status status;
        SCM::queryStatus(handle, status);
        return ok(ServiceReport::status(handle.name, status, true));
    });
}

// The caller passes the control code together with the right it needs. The status comes from
// controlService itself, so no query right is requested.
StandinResult control(const std::vector<std::string>& args, uint32_t code, uint32_t right)
{
    return withOpened(args[1], right, [&](const SCM::Handle& handle) {
        SCM::Status status;
        if (uint32_t error = SCM::controlService(handle, code, status))
            return fail("ControlService", error);
        return ok(ServiceReport::status(handle.name, status, false));
    });
}

StandinResult config(const std::vector<std::string>& args)
{
    auto given = options(args, 2);
    if (!given)
        return usage("config");
    // Only the options given are set in change. All of them are checked before the service is
    // opened, so one bad option leaves the configuration as it was.
    SCM::ConfigChange change;
    // "delayed-auto" is accepted but maps to the same start type as "auto".
    static const std::map<std::string, uint32_t> startTypes = {
        {"boot", SCM::kBootStart}, {"system", SCM::kSystemStart}, {"auto", SCM::kAutoStart},
        {"demand", SCM::kDemandStart}, {"disabled", SCM::kDisabled}, {"delayed-auto", SCM::kAutoStart}};
    static const std::map<std::string, uint32_t> types = {{"own", SCM::kOwnProcess}, {"share", SCM::kShareProcess}};
    // A known key with a value outside its table fails its condition and falls through to usage,
    // just like an unknown key.
    for (const auto& [key, value] : *given) {
        if (key == "start=" && startTypes.count(lower(value)))
            change.startType = startTypes.at(lower(value));
        else if (key == "type=" && types.count(lower(value)))
            change.serviceType = types.at(lower(value));
        else if (key == "binpath=")
            change.binaryPathName = value;
        else if (key == "displayname=")
            change.displayName = value;
        else if (key == "obj=")
            change.serviceStartName = value;
        else if (key == "error=" && (lower(value) == "normal" || lower(value) == "ignore"))
            change.errorControl = lower(value) == "normal" ? SCM::kErrorNormal : SCM::kErrorIgnore;
        else
            return usage("config");
    }
    return withOpened(args[1], ServiceSecurity::kChangeConfig, [&](const SCM::Handle& handle) {
        if (uint32_t error = SCM::changeConfig(handle, change))
            return fail("ChangeServiceConfig", error);
        return ok("[SC] ChangeServiceConfig SUCCESS\r\n");
    });
}

StandinResult create(const std::vector<std::string>& args)
{
    auto given = options(args, 2);
    // binpath= is the one option a new service cannot do without; the start type falls back to
    // demand start.
    if (!given || !given->count("binpath="))
        return usage("create");
    SCM::Config c;
    c.binaryPathName = given->at("binpath=");
    c.startType = SCM::kDemandStart;
    if (given->count("start=")) {
        std::string value = lower(given->at("start="));
        c.startType = value == "auto" ? SCM::kAutoStart : value == "disabled" ? SCM::kDisabled : SCM::kDemandStart;
    }
    if (given->count("displayname="))
        c.displayName = given->at("displayname=");
    if (given->count("obj="))
        c.serviceStartName = given->at("obj=");
    SCM::Handle handle;
    // The right to create services is checked on the manager first, so a refusal is reported as
    // OpenSCManager rather than CreateService.
    if (uint32_t error = SCM::openManager(SCM::kManagerCreateService))
        return fail("OpenSCManager", error);
    if (uint32_t error = SCM::createService(args[1], c, ServiceSecurity::kAllAccess, handle))
        return fail("CreateService", error);
    return ok("[SC] CreateService SUCCESS\r\n");
}

// "sc failure NAME reset= SECONDS actions= restart/5000/restart/5000/..."
StandinResult failure(const std::vector<std::string>& args)
{
    auto given = options(args, 2);
    if (!given)
        return usage("failure");
    return withOpened(args[1], ServiceSecurity::kChangeConfig | ServiceSecurity::kStart, [&](const SCM::Handle& handle) {
        SCM::FailureActions actions;
        SCM::queryFailureActions(handle, actions);
        // Each option overwrites only its own field of actions. A bad value returns before
        // setFailureActions, so nothing is stored from a command that is partly valid.
        if (given->count("reset=")) {
            // "infinite" is turned into the largest 32-bit value; anything else must be plain
            // digits.
            auto reset = lower(given->at("reset=")) == "infinite" ? std::optional<uint32_t>(0xFFFFFFFFu)
                                                                  : number(given->at("reset="));
            if (!reset)
                return usage("failure");
            actions.resetPeriodSeconds = *reset;
        }
        if (given->count("reboot="))
            actions.rebootMessage = given->at("reboot=");
        if (given->count("command="))
            actions.command = given->at("command=");
        if (given->count("actions=")) {
            // A given list replaces the earlier one instead of extending it, and an empty value
            // leaves no actions at all.
            actions.actions.clear();
            std::vector<std::string> parts;
            std::istringstream in(given->at("actions="));
            // "restart/5000/run/0" splits into four parts, read below as restart after 5000 and
            // run after 0. getline yields no empty part after a final slash, so "restart/5000/"
            // still has two parts.
            for (std::string part; std::getline(in, part, '/');)
                parts.push_back(part);
            // An even count guarantees that parts[i + 1] exists for every kind in the loop below.
            if (parts.size() % 2 != 0)
                return usage("failure");
            // An empty kind means no action: in "restart/5000//0" the second pair is None with
            // delay 0.
            static const std::map<std::string, SCM::FailureAction> kinds = {
                {"", SCM::FailureAction::None}, {"restart", SCM::FailureAction::Restart},
                {"reboot", SCM::FailureAction::Reboot}, {"run", SCM::FailureAction::RunCommand}};
            for (size_t i = 0; i < parts.size(); i += 2) {
                auto delay = number(parts[i + 1]);
                if (!kinds.count(lower(parts[i])) || !delay)
                    return usage("failure");
                actions.actions.emplace_back(kinds.at(lower(parts[i])), *delay);
            }
        }
        if (uint32_t error = SCM::setFailureActions(handle, actions))
            return fail("ChangeServiceConfig2", error);
        return ok("[SC] ChangeServiceConfig2 SUCCESS\r\n");
    });
}

StandinResult sc(const StandinInvocation& run)
{
    const auto& args = run.args;
    if (args.empty())
        return usage("");
    std::string verb = lower(args[0]);
    // The query verbs come before the count check because they also work without a service name.
    if (verb == "query" || verb == "queryex")
        return query(args, verb == "queryex");
    // Every verb below reads args[1], so this check must stay ahead of them.
    if (args.size() < 2)
        return usage(verb);
    if (verb == "start")
        return start(args);
    if (verb == "stop")
        return control(args, SCM::kControlStop, ServiceSecurity::kStop);
    if (verb == "interrogate")
        return control(args, SCM::kControlInterrogate, ServiceSecurity::kInterrogate);
    if (verb == "config")
        return config(args);
    if (verb == "create")
        return create(args);
    if (verb == "failure")
        return failure(args);
    if (verb == "qc") {
        return withOpened(args[1], ServiceSecurity::kQueryConfig, [&](const SCM::Handle& handle) {
            SCM::Config c;
            size_t needed = 0;
            uint32_t error = SCM::queryConfig(handle, 8192, c, needed);
            if (error)
                return fail("QueryServiceConfig", error);
            return ok("[SC] QueryServiceConfig SUCCESS\r\n" + ServiceReport::config(handle.name, c));
        });
    }
    if (verb == "qfailure") {
        return withOpened(args[1], ServiceSecurity::kQueryConfig, [&](const SCM::Handle& handle) {
            SCM::FailureActions actions;
            if (uint32_t error = SCM::queryFailureActions(handle, actions))
                return fail("QueryServiceConfig2", error);
            return ok("[SC] QueryServiceConfig2 SUCCESS\r\n" + ServiceReport::failureActions(handle.name, actions));
        });
    }
    // The text must arrive as one argument; several unquoted words make the count differ from 3
    // and end in usage.
    if (verb == "description" && args.size() == 3) {
        return withOpened(args[1], ServiceSecurity::kChangeConfig, [&](const SCM::Handle& handle) {
            if (uint32_t error = SCM::setDescription(handle, args[2]))
                return fail("ChangeServiceConfig2", error);
            return ok("[SC] ChangeServiceConfig2 SUCCESS\r\n");
        });
    }
    if (verb == "sdshow") {
        return withOpened(args[1], ServiceSecurity::kReadControl, [&](const SCM::Handle& handle) {
            std::string sddl;
            if (uint32_t error = SCM::querySecurity(handle, sddl))
                return fail("QueryServiceObjectSecurity", error);
            return ok("\r\n" + sddl + "\r\n");
        });
    }
    // Unlike its neighbours this verb passes the service name straight to the manager, so no
    // handle is opened here.
    if (verb == "sdset" && args.size() == 3) {
        if (uint32_t error = SCM::setSecurity(args[1], args[2]))
            return fail("SetServiceObjectSecurity", error);
        return ok("[SC] SetServiceObjectSecurity SUCCESS\r\n");
    }
    if (verb == "delete") {
        return withOpened(args[1], ServiceSecurity::kDelete, [&](const SCM::Handle& handle) {
            if (uint32_t error = SCM::deleteService(handle))
                return fail("DeleteService", error);
            return ok("[SC] DeleteService SUCCESS\r\n");
        });
    }
    // Unknown verbs end here, and so do description and sdset with the wrong number of arguments.
    return usage(verb);
}

StandinCommand scCommand("sc", sc);

} // namespace
