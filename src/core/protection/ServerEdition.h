#pragma once

// What makes this machine a DNS server for the core: the Windows "DNS"
// service, and which Windows Server generation it runs. The version is
// read afresh at each call.

// The service "DNS" is start-pending (2) or running (4).
bool isDnsServiceRunning();
// The product type is not workstation.
bool isWindowsServer();
// A server of major version 10 or later.
bool isWindowsServer2016OrGreater();
// A server of major version 10 or earlier.
bool isWindowsServerUpToVersion10();
// A server of version 6.1 or earlier (Windows Server 2008 R2 and before).
bool isWindowsServer2008R2OrOlder();
