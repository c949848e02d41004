#pragma once

// Interim: the CA certificate stores of the back-end synchronisation, until
// they land. A stored CA cannot be removed yet, which is reported as failure.
bool uninstallCA();
