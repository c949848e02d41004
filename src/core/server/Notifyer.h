#pragma once

#include "common/JsonValue.h"
#include "corelib/KYVAdapters.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The narrow face of the server that the analyzer checks get: registry
// values, service states and adapters to read, the log, and the front ends
// to report to. The order of the operations is fixed.
class Notifyer {
public:
    using AdapterList = KYVAdapters::AdapterList;
    using Fields = JsonObject;

    virtual ~Notifyer() = default;

    virtual void notifyGUI(int code, int64_t value, const char* text) = 0;
    virtual bool needsReboot() = 0;
    virtual std::vector<std::string> getMachineMultiString(const std::string& keyPath, const std::string& name) = 0;
    virtual bool machineRegistryValueExists(const std::string& keyPath, const std::string& name) = 0;
    virtual bool isServiceRunning(const std::string& serviceName) = 0;
    virtual AdapterList getConnectedAdapters() = 0;
    virtual void logDebug(const std::string& text) = 0;
    virtual void logInfo(const std::string& text) = 0;
    virtual void logWarning(const std::string& text) = 0;
    virtual void logError(const std::string& text) = 0;
    virtual void requestLogUpload() = 0;
    virtual bool notifyGUIFields(int code, const Fields& fields) = 0;
};
