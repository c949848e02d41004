#include "agent/kyv_agent/kyvservice/ServiceRunner.h"

#include <thread>

#include "agent/kyv_agent/kyvservice/EventSink.h"
#include "agent/kyv_agent/kyvservice/KYVListener.h"
#include "agent/kyv_agent/kyvservice/Win32Error.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"
#include "platform/processes/ConsoleInterrupts.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceDispatcher.h"

namespace kyv::agent::kyvservice {

namespace {

using SCM = platform::ServiceControlManager;
using platform::ServiceDispatcher;

constexpr std::size_t kRequestBacklog = 16;

// Each console interrupt becomes a stop request; status reports are dropped.
Error runConsole(const std::string& name, KYVListener& listener)
{
    platform::ConsoleInterrupts interrupts;
    if (!interrupts.active()) return Error::make("runService: console interrupts unavailable");

    auto requests = std::make_shared<ChangeRequests>(kRequestBacklog);
    std::thread relay = logger::go("console interrupts", [requests, &interrupts] {
        while (interrupts.wait()) {
            ChangeRequest stop;
            stop.Cmd = SCM::kControlStop;
            requests->tryPush(stop);
        }
    });

    auto [specific, code] = listener.Execute({name}, requests, [](const Status&) {});

    interrupts.release();
    relay.join();
    if (specific) return Error::make("runService: the worker ended on a failure, exit code " + std::to_string(code));
    if (code != 0) return win32Error(code);
    return {};
}

// The service table holds this one service, with the listener as handler.
Error runDispatcher(const std::string& name, KYVListener& listener)
{
    uint32_t code = ServiceDispatcher::run(name, [&](const std::vector<std::string>& args) {
        auto requests = std::make_shared<ChangeRequests>(kRequestBacklog);
        ServiceDispatcher::StatusHandle handle;
        uint32_t registered = ServiceDispatcher::registerHandler(
            name,
            [requests](uint32_t control, uint32_t eventType, void*) -> uint32_t {
                ChangeRequest request;
                request.Cmd = control;
                request.EventType = eventType;
                requests->tryPush(request);
                return 0;
            },
            handle);
        if (registered != 0) {
            logger::error("runService: registering the control handler failed", {{"error", win32Error(registered)}});
            return;
        }
        auto [specific, exitCode] = listener.Execute(args, requests, [handle](const Status& status) {
            ServiceDispatcher::setStatus(handle, status);
        });
        if (specific) {
            // No stopped report: a service process that ends without one is a
            // failure to the service manager, which then runs the recovery
            // actions (the install asks for a restart).
            logger::error("runService: the worker ended on a failure, ending the service process");
            elog().Error(1, "KYVListener: runService: " + name + " worker failed, ending with exit code " + std::to_string(exitCode));
            elog().Close();
            platform::ProcessLauncher::exitProcess(exitCode);
        }
        Status stopped;
        stopped.currentState = SCM::kStopped;
        stopped.win32ExitCode = exitCode;
        ServiceDispatcher::setStatus(handle, stopped);
    });
    if (code != 0) return win32Error(code);
    return {};
}

} // namespace

Error runService(const std::string& name, const KyvService& service, bool standalone)
{
    if (standalone) {
        setElog(consoleSink(name));
    } else {
        Error err;
        std::unique_ptr<EventSink> sink = openEventLog(name, err);
        if (err) return Error::make("runService: Failed to open event log: " + err.text(), err);
        setElog(std::move(sink));
    }

    elog().Info(1, "KYVListener: runService: starting " + name + " service");
    logger::info("runService: starting service", {{"name", name}});

    KYVListener listener(service);
    Error err = standalone ? runConsole(name, listener) : runDispatcher(name, listener);
    if (err) {
        elog().Error(1, "KYVListener: runService: " + name + " service failed: " + err.text());
        logger::error("runService: service failed", {{"name", name}, {"error", Error::annotated(err.text())}});
        elog().Close();
        return Error::make("runService: Service " + name + " failed: " + err.text(), err);
    }
    elog().Info(1, "KYVListener: runService: " + name + " service stopped");
    logger::info("runService: service stopped", {{"name", name}});
    elog().Close();
    return {};
}

} // namespace kyv::agent::kyvservice
