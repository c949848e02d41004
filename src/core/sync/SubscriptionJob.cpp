#include "core/server/VTServer.h"

void VTServer::getSubscription() { serveTrigger(Subscription, "getSubscription"); }
