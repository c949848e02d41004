/*
 * Hands one fixed IPsec policy to the Windows remote-access client over WMI. The constructor runs
 * connectWmi, which starts COM, creates the locator, connects to the namespace and sets the proxy
 * blanket, in that order. configureIpsec relies on that connection and on the namespace text kept
 * from it, and refuses to run when the constructor failed. Each step logs its own failure, and COM
 * is closed once: by the failing step of connectWmi or by the destructor.
 */
#include "core/vpn/COMManagedManager.h"

#include "common/KYVLogger.h"
#include "corelib/VTString.h"
#include "platform/system/Com.h"
#include "platform/wmi/WmiQuery.h"

#include <utility>
#include <vector>

using kyv::platform::WmiMethodCall;
using kyv::platform::WmiQuery;

namespace {

constexpr const wchar_t* kNamespace = L"Root\\Microsoft\\Windows\\RemoteAccess\\Client";
constexpr const char* kClass = "PS_VpnConnectionIpsecConfiguration";
constexpr const char* kMethod = "SetByCustomPolicy";

// Keeps ASCII characters and turns each other one into '?', which loses nothing for the plain
// ASCII namespace constant used here.
std::string narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

} // namespace

COMManagedManager::COMManagedManager()
{
    // The flag goes up only after all four steps succeeded. A failed connectWmi has already closed
    // COM, so the destructor must not close it again.
    if (connectWmi(kNamespace) == 0)
        m_initialized = true;
    else
        KYV_LOG(LOG_ERROR, "Failed to initialize com system");
}

COMManagedManager::~COMManagedManager()
{
    if (m_initialized)
        kyv::platform::Com::uninitialize();
}

int32_t COMManagedManager::connectWmi(const std::wstring& wmiNamespace)
{
    // Only a negative result is a failure. A positive one, such as S_FALSE for a thread that
    // already has COM, still has to be balanced by an uninitialize. When this step fails there is
    // nothing to balance, hence the bare return.
    const int32_t com = VTString::initializeCom();
    if (com < 0)
        return com;
    int32_t result = WmiQuery::createLocator();
    if (result != 0) {
        KYV_LOG(LOG_ERROR, "Failed to create IWbemLocator object. Err code: " + VTString::hresultToHexString(result));
        kyv::platform::Com::uninitialize();
        return result;
    }
    m_namespace = narrow(wmiNamespace);
    result = WmiQuery::connect(m_namespace);
    if (result != 0) {
        KYV_LOG(LOG_ERROR, "Could not connect. Error code: " + VTString::hresultToHexString(result));
        kyv::platform::Com::uninitialize();
        return result;
    }
    KYV_LOG(LOG_INFO, "Connected to WMI");
    result = WmiMethodCall::setProxyBlanket();
    if (result != 0) {
        KYV_LOG(LOG_ERROR, "Could not set proxy blanket. Error code: " + VTString::hresultToHexString(result));
        kyv::platform::Com::uninitialize();
        return result;
    }
    return 0;
}

WmiMethodCall::Value COMManagedManager::makeBstrVariant(const std::string& text)
{
    return WmiMethodCall::Value(std::string(text));
}

bool COMManagedManager::configureIpsec()
{
    if (!m_initialized) {
        KYV_LOG(LOG_ERROR, "Unable to attempt vpn ipsec configuration because managed object is uninitialized. See previous error messages");
        return false;
    }
    // The steps build on one another: class object, method, parameter instance, parameters, call,
    // return value. The first that fails ends the attempt before the method has run.
    WmiMethodCall call(m_namespace, kClass, kMethod);
    if (call.getObject() != 0) {
        KYV_LOG(LOG_ERROR, "Unable to get PS_VpnConnectionIpsecConfiguration object from wmi proxy");
        return false;
    }
    KYV_LOG(LOG_INFO, "Got PS_VpnConnectionIpsecConfiguration object");
    if (call.getMethod() != 0) {
        KYV_LOG(LOG_ERROR, "Unable to get SetByCustomPolicy method of PS_VpnConnectionIpsecConfiguration object from wmi proxy");
        return false;
    }
    if (call.spawnInstance() != 0) {
        KYV_LOG(LOG_ERROR, "Unable to spawn instance of PS_VpnConnectionIpsecConfiguration class from wmi proxy");
        return false;
    }
    if (call.put("ConnectionName", makeBstrVariant("KYV Connection")) != 0) {
        KYV_LOG(LOG_ERROR, "Unable to set ConnectionName parameter on SetByCustomPolicy method");
        return false;
    }
    // The three switches travel as booleans, the transform settings as text even though they look
    // like numbers. The connection name must match the name of the phone-book entry.
    const std::vector<std::pair<const char*, WmiMethodCall::Value>> arguments = {
        {"PassThru", true},
        {"Force", true},
        {"AllUserConnection", true},
        {"AuthenticationTransformConstants", makeBstrVariant("3")},
        {"CipherTransformConstants", makeBstrVariant("6")},
        {"EncryptionMethod", makeBstrVariant("2")},
        {"IntegrityCheckMethod", makeBstrVariant("2")},
        {"PfsGroup", makeBstrVariant("0")},
        {"DHGroup", makeBstrVariant("14")},
    };
    for (const auto& [name, value] : arguments) {
        const int32_t result = call.put(name, value);
        if (result != 0) {
            KYV_LOG(LOG_ERROR, std::string("Unable to set ") + name + " parameter on SetByCustomPolicy method, error code: " + VTString::hresultToHexString(result));
            return false;
        }
    }
    int32_t result = call.exec();
    if (result != 0) {
        KYV_LOG(LOG_ERROR, "Unable to set output parameter on SetByCustomPolicy method, error code: " + VTString::hresultToHexString(result));
        return false;
    }
    // The return value can only be fetched after exec has succeeded.
    uint32_t returned = 0;
    result = call.returnValue(returned);
    if (result != 0) {
        KYV_LOG(LOG_ERROR, "Unable to get ReturnValue from SetByCustomPolicy method, error code: " + VTString::hresultToHexString(result));
        return false;
    }
    return true;
}
