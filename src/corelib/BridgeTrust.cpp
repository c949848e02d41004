/*
 * Passes the unwrapped CA to the client once per change of settings; the cached answer is not tied
 * to a client, so an instance should serve just one.
 */
#include "corelib/BridgeTrust.h"

#include "common/KYVLogger.h"
#include "corelib/SharedSecret.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"

#include <openssl/crypto.h>

bool BridgeTrust::refresh(VTCurl& client)
{
    const std::string udid = VTSettings::getSetting("UDID");
    const std::string wrapped = VTSettings::getSetting("sharedSecret");
    if (udid == m_udid && wrapped == m_wrapped)
        return m_trusted;
    // Stored before unwrapping, so a failure is also remembered until either setting changes.
    m_udid = udid;
    m_wrapped = wrapped;
    std::string ca = SharedSecret::unwrap(udid, wrapped);
    m_trusted = !ca.empty();
    if (!m_trusted) {
        KYV_LOG(LOG_DEBUG, "BridgeTrust: no bridge CA to trust yet");
        return false;
    }
    client.setKyvAgentV2CA(ca);
    OPENSSL_cleanse(ca.data(), ca.size());
    return true;
}
