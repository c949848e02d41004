#pragma once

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
