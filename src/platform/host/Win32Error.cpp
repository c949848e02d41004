/*
 * Translates a Win32 error number into the fixed English sentence Windows prints for it. The whole
 * translation is one switch over the codes declared in the header, with no state and no
 * allocation, so any thread may ask at any time. A code without a case gives an empty view, and
 * that emptiness is the only sign the caller gets.
 */
#include "platform/host/Win32Error.h"

namespace kyv::platform {

// The view points at a string literal, so it stays valid for the whole run and may be kept without
// copying. Test the result with empty() before printing; the empty view has no characters behind
// it, not even a terminator.
std::string_view Win32Error::message(uint32_t code)
{
    // Some declared codes have no case on purpose of the contract in the header: kSuccess,
    // kBrokenPipe and kTimeout, for instance, take the default branch. Adding a case here changes
    // what callers print for that code, since their own fallback then no longer applies.
    switch (code) {
    case kFileNotFound:
        return "The system cannot find the file specified.";
    case kPathNotFound:
        return "The system cannot find the path specified.";
    case kAccessDenied:
        return "Access is denied.";
    case kInvalidHandle:
        return "The handle is invalid.";
    case kNoMoreFiles:
        return "There are no more files.";
    case kSharingViolation:
        return "The process cannot access the file because it is being used by another process.";
    case kNotSupported:
        return "The request is not supported.";
    case kBadNetName:
        return "The network name cannot be found.";
    case kInvalidParameter:
        return "The parameter is incorrect.";
    // 111 is also what the adapter queries answer for a buffer that is too small, yet the system's
    // text for it speaks of a file name.
    case kBufferOverflow:
        return "The file name is too long.";
    case kInsufficientBuffer:
        return "The data area passed to a system call is too small.";
    case kInvalidName:
        return "The filename, directory name, or volume label syntax is incorrect.";
    case kModNotFound:
        return "The specified module could not be found.";
    case kProcNotFound:
        return "The specified procedure could not be found.";
    case kNoMoreItems:
        return "No more data is available.";
    case kIoPending:
        return "Overlapped I/O operation is in progress.";
    case kBadArguments:
        return "One or more arguments are not correct.";
    case kInvalidServiceControl:
        return "The requested control is not valid for this service.";
    case kServiceRequestTimeout:
        return "The service did not respond to the start or control request in a timely fashion.";
    case kServiceAlreadyRunning:
        return "An instance of the service is already running.";
    case kServiceDisabled:
        return "The service cannot be started, either because it is disabled or because it has no enabled devices "
               "associated with it.";
    case kServiceDoesNotExist:
        return "The specified service does not exist as an installed service.";
    case kServiceCannotAcceptControl:
        return "The service cannot accept control messages at this time.";
    case kServiceNotActive:
        return "The service has not been started.";
    case kFailedServiceControllerConnect:
        return "The service process could not connect to the service controller.";
    case kProcessAborted:
        return "The process terminated unexpectedly.";
    case kServiceMarkedForDelete:
        return "The specified service has been marked for deletion.";
    case kServiceExists:
        return "The specified service already exists.";
    case kNotFound:
        return "Element not found.";
    case kNoneMapped:
        return "No mapping between account names and security IDs was done.";
    case kInvalidSecurityDescriptor:
        return "The security descriptor structure is invalid.";
    case kUnsupportedType:
        return "Data of this type is not supported.";
    case kObjectAlreadyExists:
        return "The object already exists.";
    // Covers unknown numbers as well as declared codes without a text.
    default:
        return {};
    }
}

} // namespace kyv::platform
