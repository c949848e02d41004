#pragma once

#include <cstdint>
#include <string_view>

namespace kyv::platform {

// The Win32 error codes the platform layer answers with, and the texts the
// system gives for them (FormatMessage), shared by the core family and the
// agent so that one code reads the same wherever it is printed.
class Win32Error {
public:
    static constexpr uint32_t kSuccess = 0;
    static constexpr uint32_t kFileNotFound = 2;
    static constexpr uint32_t kPathNotFound = 3;
    static constexpr uint32_t kAccessDenied = 5;
    static constexpr uint32_t kInvalidHandle = 6;
    static constexpr uint32_t kNotEnoughMemory = 8;
    static constexpr uint32_t kNoMoreFiles = 18;
    static constexpr uint32_t kSharingViolation = 32;
    static constexpr uint32_t kNotSupported = 50;
    static constexpr uint32_t kBadNetName = 67;
    static constexpr uint32_t kInvalidParameter = 87;
    static constexpr uint32_t kBrokenPipe = 109;
    static constexpr uint32_t kBufferOverflow = 111;
    static constexpr uint32_t kInsufficientBuffer = 122;
    static constexpr uint32_t kInvalidName = 123;
    static constexpr uint32_t kModNotFound = 126;
    static constexpr uint32_t kProcNotFound = 127;
    static constexpr uint32_t kBadArguments = 160;
    static constexpr uint32_t kBadExeFormat = 193;
    static constexpr uint32_t kNoData = 232;
    static constexpr uint32_t kMoreData = 234;
    static constexpr uint32_t kNoMoreItems = 259;
    static constexpr uint32_t kDirectory = 267;
    static constexpr uint32_t kIoPending = 997;
    static constexpr uint32_t kRegistryIoFailed = 1016;
    static constexpr uint32_t kInvalidServiceControl = 1052;
    static constexpr uint32_t kServiceRequestTimeout = 1053;
    static constexpr uint32_t kServiceAlreadyRunning = 1056;
    static constexpr uint32_t kServiceDisabled = 1058;
    static constexpr uint32_t kServiceDoesNotExist = 1060;
    static constexpr uint32_t kServiceCannotAcceptControl = 1061;
    static constexpr uint32_t kServiceNotActive = 1062;
    static constexpr uint32_t kFailedServiceControllerConnect = 1063;
    static constexpr uint32_t kProcessAborted = 1067;
    static constexpr uint32_t kServiceMarkedForDelete = 1072;
    static constexpr uint32_t kServiceExists = 1073;
    static constexpr uint32_t kNotFound = 1168;
    static constexpr uint32_t kNoneMapped = 1332;
    static constexpr uint32_t kInvalidSecurityDescriptor = 1338;
    static constexpr uint32_t kNoSuchDomain = 1355;
    static constexpr uint32_t kTimeout = 1460;
    static constexpr uint32_t kUnsupportedType = 1630;
    static constexpr uint32_t kObjectAlreadyExists = 5010;

    // The system's text of a code; empty for a code without one here, where
    // each caller prints the fallback its Windows counterpart prints.
    static std::string_view message(uint32_t code);
};

} // namespace kyv::platform
