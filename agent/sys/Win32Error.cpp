#include "agent/sys/Win32Error.h"

namespace kyv::agent::sys {

std::string win32Text(std::uint32_t code)
{
    switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 18:
        return "There are no more files.";
    case 50:
        return "The request is not supported.";
    case 87: return "The parameter is incorrect.";
    case 111:
        return "The file name is too long.";
    case 122: return "The data area passed to a system call is too small.";
    case 126:
        return "The specified module could not be found.";
    case 127: return "The specified procedure could not be found.";
    case 259:
        return "No more data is available.";
    case 1052: return "The requested control is not valid for this service.";
    case 1053: return "The service did not respond to the start or control request in a timely fashion.";
    case 1056: return "An instance of the service is already running.";
    case 1058: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case 1060: return "The specified service does not exist as an installed service.";
    case 1061: return "The service cannot accept control messages at this time.";
    case 1062: return "The service has not been started.";
    case 1063: return "The service process could not connect to the service controller.";
    case 1067: return "The process terminated unexpectedly.";
    case 1072: return "The specified service has been marked for deletion.";
    case 997:
        return "Overlapped I/O operation is in progress.";
    case 1168:
        return "Element not found.";
    case 1332:
        return "No mapping between account names and security IDs was done.";
    case 1630: return "Data of this type is not supported.";
    case 5010:
        return "The object already exists.";
    default: break;
    }
    return "Winapi error #" + std::to_string(code);
}

Error win32Error(std::uint32_t code)
{
    return Error::make(win32Text(code));
}

} // namespace kyv::agent::sys
