/*
 * Keeps the process-wide timings, returned by reference so changes reach later readers.
 */
#include "common/vpnservicemanager/VPNServiceTimings.h"

VPNServiceTimings& VPNServiceTimings::current()
{
    static VPNServiceTimings timings;
    return timings;
}
