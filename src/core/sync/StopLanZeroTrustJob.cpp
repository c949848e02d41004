/*
 * Passes the StopLzt trigger and its label to serveTrigger.
 */
#include "core/server/VTServer.h"

void VTServer::stopLZT() { serveTrigger(StopLzt, "stopLZT"); }
