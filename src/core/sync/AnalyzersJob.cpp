#include "core/server/VTServer.h"

void VTServer::runAnalyzers() { serveTrigger(Analyzers, "runAnalyzers"); }
