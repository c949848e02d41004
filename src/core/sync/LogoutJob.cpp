/*
 * Runs the logout job by handing its trigger to serveTrigger.
 */
#include "core/server/VTServer.h"

void VTServer::runLogout() { serveTrigger(Logout, "runLogout"); }
