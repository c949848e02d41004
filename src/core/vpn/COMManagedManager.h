#pragma once

#include "platform/wmi/WmiMethodCall.h"

#include <cstdint>
#include <memory>
#include <string>

// A short-lived client of the management instrumentation that sets the
// IPsec policy of the phone-book entry through the remote-access client's
// WMI class. Constructed (connected) for one configureIpsec call and
// destroyed at once; the thread's COM use ends with it.
class COMManagedManager {
public:
    COMManagedManager();
    virtual ~COMManagedManager();
    COMManagedManager(const COMManagedManager&) = delete;
    COMManagedManager& operator=(const COMManagedManager&) = delete;

    // 0 when connected, else the HRESULT of the step that failed.
    int32_t connectWmi(const std::wstring& wmiNamespace);
    // True when the method ran and its ReturnValue could be read.
    bool configureIpsec();
    static kyv::platform::WmiMethodCall::Value makeBstrVariant(const std::string& text);

private:
    bool m_initialized = false;
    std::string m_namespace;
};
