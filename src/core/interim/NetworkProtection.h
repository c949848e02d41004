#pragma once

#include <string>

// Interim: the network protection's operations that the server's start-up
// and shutdown call, until the network protection lands. Nothing here
// changes the machine's DNS; every operation that would reports that it did
// not.
class MIManagedManager {
public:
    static void destroyInstance();
};

// Asks the service control manager for the system service "DNS".
bool isDnsServiceRunning();
// True when the operating system is not a workstation edition.
bool isWindowsServer();
// A server edition of major version 10 or later.
bool isWindowsServer2016OrGreater();

// The packet captures of the primary and the tunnel adapter (setting
// "enablePacketCap" "1"); no capture is made until the packet capture lands.
void startPrimaryAdapterCapture(const std::string& localAddress);
void startTunnelAdapterCapture(const std::string& tunnelAddress);
