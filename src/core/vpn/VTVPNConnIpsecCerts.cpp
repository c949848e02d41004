// The IPsec back end's certificates: the gateway CA into the machine's
// trusted roots and the machine certificate with its key into MY (through a
// PKCS#12 bundle that certutil imports), and their removal.
#include "core/sync/Certificates.h"
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"
#include "corelib/VTProcess.h"
#include "corelib/VTSettings.h"
#include "platform/files/PrivateFolder.h"
#include "platform/host/WinPath.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;

// Outside the log folder, which is zipped and uploaded with the logs.
constexpr const char* kBundleFolder = "C:\\ProgramData\\KYV Connect\\ipsec";
// Written as a Windows path for certutil's command line; file operations here pass it through
// WinPath::toHost first.
constexpr const char* kBundle = "C:\\ProgramData\\KYV Connect\\ipsec\\vorselCA.p12";
// Where earlier versions left the bundle.
constexpr const char* kOldBundle = "c:\\Program Files\\KYV Connect\\log\\vorselCA.p12";
constexpr int kEncryptionIterations = 2048;
constexpr int kMacIterations = 2048;
// 192 random bits, turned into hex text before use.
constexpr size_t kPassphraseBytes = 24;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Frees the certificates along with the stack; freeing the stack alone would leak them.
void freeStack(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}
using Stack = std::unique_ptr<STACK_OF(X509), decltype(&freeStack)>;

// What OpenSSL reported, in log-sized pieces.
void logOpensslErrors(BIO* errors)
{
    char chunk[1024];
    int got = 0;
    // Reads at most 1023 bytes, leaving room for the terminator. Reading also empties the memory
    // BIO, so a later call logs only what was added since.
    while ((got = BIO_read(errors, chunk, sizeof chunk - 1)) > 0) {
        chunk[got] = '\0';
        KYV_LOG(LOG_ERROR, std::string("openssl errors: ") + chunk);
    }
}

// A fresh passphrase for one bundle, so no fixed secret opens any of them.
std::string freshPassphrase()
{
    unsigned char bytes[kPassphraseBytes];
    // An empty result signals failure; insertVPNCACert then builds no bundle.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    return Certificates::bytesToHex(bytes, sizeof bytes);
}

void removeBundle(const char* windowsPath)
{
    // The error code overload does not throw, and a bundle that is already gone is no problem.
    std::error_code ignored;
    fs::remove(kyv::platform::WinPath::toHost(windowsPath), ignored);
}

// The bundle as DER in the owner-only folder; false when it could not be written.
bool writeBundle(PKCS12* bundle)
{
    if (!kyv::platform::PrivateFolder::create(kyv::platform::WinPath::toHost(kBundleFolder)))
        return false;
    const std::string path = kyv::platform::WinPath::toHost(kBundle).string();
    // The file is closed when the function returns, so the bundle is complete on disk before
    // certutil opens it.
    Bio file(BIO_new_file(path.c_str(), "wb"), BIO_free);
    return file && i2d_PKCS12_bio(file.get(), bundle) == 1;
}

} // namespace

void VTVPNConn::removeIpsecBundles()
{
    removeBundle(kBundle);
    removeBundle(kOldBundle);
}

// Returns how many certificates were added to the stack, or -1 when the text could not be read.
// Other PEM items are passed over: one certificate followed by its key gives 1.
int VTVPNConn::readPemCertificates(STACK_OF(X509) * stack, const std::string& text)
{
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!bio) {
        KYV_LOG(LOG_ERROR, "error creating BIO object from: " + text);
        return -1;
    }
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (!items) {
        KYV_LOG(LOG_ERROR, "error reading the certificate: " + text);
        return -1;
    }
    int moved = 0;
    for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items, i);
        if (item->x509) {
            sk_X509_push(stack, item->x509);
            // The stack owns the certificate now. Without this, freeing the items below would free
            // it a second time.
            item->x509 = nullptr;
            ++moved;
        }
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    return moved;
}

// True only when the CA is in ROOT and the machine certificate with its key has been imported into
// MY. A failure after the first step leaves the CA installed, but its fingerprint is already
// saved, so removeVPNCACert can still find it.
bool VTVPNConn::insertVPNCACert()
{
    Bio errors(BIO_new(BIO_s_mem()), BIO_free);
    Stack stack(sk_X509_new_null(), freeStack);
    if (!errors || !stack) {
        KYV_LOG(LOG_ERROR, "Unable to generate x509 stack object");
        return false;
    }
    Certificates::removeOldCertificates("ROOT");
    Certificates::removeOldCertificates("MY");

    std::string ca;
    std::string cert;
    std::string keyText;
    {
        // The three texts are copied under one lock so they belong together, and the slow store
        // work runs without it.
        std::shared_lock lock(m_certsLock);
        ca = m_ipsecCa;
        cert = m_ipsecCert;
        keyText = m_ipsecKey;
    }

    if (!Certificates::addCertificateToStore(ca, "ROOT")) {
        KYV_LOG(LOG_WARN, "Unable to add ca to certificate store");
        return false;
    }
    KYV_LOG(LOG_INFO, "Successfully added ca to certiifcate store");
    VTSettings::saveSetting("caf", Certificates::sha1Fingerprint(ca));

    // Exactly one certificate is accepted; none, several or a read error all stop here.
    if (readPemCertificates(stack.get(), cert) != 1) {
        KYV_LOG(LOG_ERROR, "Unable to load certificate from cert");
        return false;
    }
    Bio keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())), BIO_free);
    if (!keyBio) {
        KYV_LOG(LOG_ERROR, "Unable to allocate BIO object for private key");
        return false;
    }
    Key key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) {
        KYV_LOG(LOG_ERROR, "Unable to read private key from key of ovpn data");
        return false;
    }
    Cert machine(nullptr, X509_free);
    for (int i = 0; i < sk_X509_num(stack.get()); ++i) {
        if (X509_check_private_key(sk_X509_value(stack.get(), i), key.get()) == 1) {
            KYV_LOG(LOG_INFO, "Found cert for private key at index " + std::to_string(i));
            // Deleting from the stack hands ownership to machine. The stack passed to
            // PKCS12_create as extra certificates therefore no longer holds it, and it is neither
            // bundled nor freed twice.
            machine.reset(sk_X509_delete(stack.get(), i));
            // A null value removes any key id and alias attached to the certificate, so they are
            // not carried into the bundle.
            X509_keyid_set1(machine.get(), nullptr, 0);
            X509_alias_set1(machine.get(), nullptr, 0);
            break;
        }
    }
    if (!machine) {
        KYV_LOG(LOG_ERROR, "Unable to match certificate to private key");
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    std::string fingerprint;
    // The SHA-1 value serves as a name for finding the certificate again. Failing to compute it is
    // logged and does not stop the import.
    if (X509_digest(machine.get(), EVP_sha1(), digest, &digestLength) != 1)
        KYV_LOG(LOG_ERROR, "Unable to get fingerprint of certificate");
    else
        fingerprint = Certificates::bytesToHex(digest, digestLength);
    KYV_LOG(LOG_INFO, "Certificate fingerprint: " + fingerprint);

    const std::string passphrase = freshPassphrase();
    // Moves errors already queued into the memory BIO, so that those printed after a failed
    // PKCS12_create come from that call.
    ERR_print_errors(errors.get());
    // An empty passphrase yields a null bundle and so shares the failure path below. The two zeros
    // after the stack select OpenSSL's default encryption for key and certificate.
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> bundle(
        passphrase.empty() ? nullptr
                           : PKCS12_create(passphrase.c_str(), nullptr, key.get(), machine.get(), stack.get(), 0, 0,
                                           kEncryptionIterations, kMacIterations, 0),
        PKCS12_free);
    if (!bundle) {
        KYV_LOG(LOG_ERROR, "Unable to create PKCS12 object");
        ERR_print_errors(errors.get());
        BIO_puts(errors.get(), "After failing to create PKCS12 object");
        logOpensslErrors(errors.get());
        return false;
    }
    const bool written = writeBundle(bundle.get());
    // Not a return: the import's exit code decides the result, and the removal after it also
    // clears a partly written file.
    if (!written)
        KYV_LOG(LOG_ERROR, "i2d_PKCS12 failed to write p12 to disk");
    KYV_LOG(LOG_INFO, std::string("P12 generation result is ") + (written ? "1" : "0"));
    // The bundle and the private key are released before the external process runs, which needs
    // only the file.
    bundle.reset();
    key.reset();
    stack.reset();
    logOpensslErrors(errors.get());

    // Kept apart from the passphrase so that the logged command shows everything except the
    // secret.
    const std::string tail = std::string(" -importpfx \"") + kBundle + "\"";
    KYV_LOG(LOG_DEBUG, "insertVPNCACert: Running command: c:\\Windows\\System32\\certutil.exe -f -p" + tail);
    std::string output;
    std::string errorOutput;
    const int64_t exitCode = VTProcess::runProcess("c:\\Windows\\System32\\certutil.exe -f -p " + passphrase + tail,
                                                   &output, &errorOutput, u"", VTProcess::kUnlimited,
                                                   VTProcess::kUnlimited);
    // The key in the clear must not outlive the import, whatever it gave.
    removeBundle(kBundle);
    if (exitCode != 0) {
        KYV_LOG(LOG_WARN, "Unable to import .p12 file to my system store, output: " + output + " errors: " + errorOutput + " exitCode: " + std::to_string(exitCode));
        return false;
    }
    KYV_LOG(LOG_INFO, "Successfully added .p12 file to my system store");
    // Saved only after a successful import.
    VTSettings::saveSetting("cef", fingerprint);
    return true;
}

// Finds both certificates by the fingerprints insertVPNCACert saved: "caf" in ROOT and "cef" in
// MY. The removals are independent, so a failure of the first only warns and the second is still
// tried. Either of the two flags leaves both stores untouched.
void VTVPNConn::removeVPNCACert()
{
    if (m_bNoWinVpnCleanup || m_bIsWindowsServer)
        return;
    KYV_LOG(LOG_INFO, "Remove vpn ca certificate called");
    const std::string caf = VTSettings::getSetting("caf");
    const std::string cef = VTSettings::getSetting("cef");
    if (!Certificates::removeCertificateByFingerprint(caf, "ROOT"))
        KYV_LOG(LOG_WARN, "Unable to remove ca certificate");
    if (!Certificates::removeCertificateByFingerprint(cef, "MY"))
        KYV_LOG(LOG_WARN, "Unable to remove cert certificate from store");
}

void VTVPNConn::removeCACert()
{
    removeVPNCACert();
}
