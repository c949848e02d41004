#include "agent/components/sase/SaseState.h"

#include "agent/logger/Logger.h"

namespace kyv::agent::sase {

std::string connectStepsText(ConnectSteps cs)
{
    const std::pair<ConnectSteps, const char*> steps[] = {
        {csConfigureDNS, "configured DNS"},
        {csConfigureSMB, "configured SMB"},
        {csConfigureWFP, "configured WFP"},
        {csConfigureAllowedIPRoutes, "configured AllowedIP routes"},
        {csConfigureExceptionRoutes, "configured Exception routes"},
        {csConstructAdapter, "constructed adapter"},
    };
    std::string out;
    for (const auto& [bit, text] : steps) {
        if (cs & bit) out += (out.empty() ? "" : ", ") + std::string(text);
    }
    return out;
}

ContextOutcome HandleContextError(const ContextPtr& ctx, const std::string& operation)
{
    if (!ctx || !ctx->done()) return {};
    Error cause = ctx->err();
    if (cause.is(Context::deadlineExceeded()))
        logger::error("TIMEOUT ERROR: Operation did not complete within the timeout period", {{"operation", operation}});
    else
        logger::error("Context cancelled", {{"operation", operation}, {"error", cause}});
    return {true, "FAIL", Error::wrap(operation + ": context cancelled", cause)};
}

} // namespace kyv::agent::sase
