#pragma once

// Interim: the directory DNS manager that the server's shutdown releases,
// until the directory DNS clean-up lands. Nothing here changes the
// machine's DNS.
class MIManagedManager {
public:
    static void destroyInstance();
};
