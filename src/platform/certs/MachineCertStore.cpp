/*
 * Keeps certificates in named stores of the host state, with private keys for some, and identifies
 * them by the SHA-1 of their DER bytes. Input is decoded with OpenSSL before it is stored, and
 * store names are folded to upper case. Changes to ROOT go one step further: the transaction also
 * rereads the store's certificates, and after it the PEM bundle is rewritten from that list.
 * Certificate names are not stored but parsed again from the DER when a store is listed.
 */
#include "platform/certs/MachineCertStore.h"

#include "platform/host/HostState.h"
#include "platform/host/SimRoot.h"
#include "platform/host/Win32Error.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace kyv::platform {

namespace {

const char* const kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// cert_store has no unique key on the thumbprint, so add looks for duplicates itself; cert_keys
// has one, which addWithKey uses to replace a key. Store names compare case-sensitively here,
// hence the folding before queries.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS cert_store(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    store TEXT NOT NULL,
    thumbprint BLOB NOT NULL,
    der BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS cert_keys(
    store TEXT NOT NULL,
    thumbprint BLOB NOT NULL,
    key BLOB NOT NULL,
    PRIMARY KEY(store, thumbprint));
)";

constexpr HostState::Tables kTables{"certs", kSchema};

// The local machine's system stores.
const std::array<const char*, 8> kStores{"ROOT", "MY", "CA", "TRUST", "AUTHROOT", "DISALLOWED", "TRUSTEDPEOPLE",
                                         "TRUSTEDPUBLISHER"};

std::string upper(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

std::filesystem::path bundlePath()
{
    return SimRoot::hostDir() / "certstore" / "Root.pem";
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr fromDer(std::string_view der)
{
    // d2i_X509 moves this pointer past the bytes it read, which is what the length check below
    // compares with the end of the input.
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &data, static_cast<long>(der.size()));
    // Trailing bytes after the certificate are no certificate either.
    if (certificate && data != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(certificate);
        certificate = nullptr;
    }
    return X509Ptr(certificate, X509_free);
}

std::string entryText(X509_NAME* name, int nid)
{
    // Starting from -1 finds the first entry of this kind.
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    // Converts whichever ASN.1 string type the entry uses, into a buffer that OpenSSL allocates
    // and that must go back through OPENSSL_free.
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// What CERT_NAME_SIMPLE_DISPLAY_TYPE picks: the common name, else the first
// organisational unit, organisation or e-mail address that is there.
std::string simpleDisplayName(X509_NAME* name)
{
    // An entry that is present but empty counts as missing, so the next kind is tried.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        std::string text = entryText(name, nid);
        if (!text.empty())
            return text;
    }
    return {};
}

// Returns the 20 raw digest bytes, not hex text; thumbprints passed to remove and privateKey must
// have the same form.
std::string sha1(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string toPem(std::string_view der)
{
    X509Ptr certificate = fromDer(der);
    if (!certificate)
        return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
    // freed.
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// Ordering by id keeps the order in which certificates were added, in listings and in the bundle.
std::vector<std::string> storedDer(HostState::Tx& tx, const std::string& store)
{
    std::vector<std::string> out;
    for (const auto& row : tx.query("SELECT der FROM cert_store WHERE store = ? ORDER BY id", {store}))
        out.push_back(row[0].value_or(""));
    return out;
}

// The bundle TLS clients read: the system roots and then what ROOT holds;
// no bundle while ROOT is empty, so the system roots alone are trusted.
// Written whole beside its place and renamed, so a reader never sees half.
void writeBundle(const std::vector<std::string>& roots)
{
    std::error_code ec;
    const auto path = bundlePath();
    if (roots.empty()) {
        std::filesystem::remove(path, ec);
        return;
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ostringstream text;
    // If the system file cannot be opened, the bundle holds just the certificates from ROOT.
    if (std::ifstream system(kSystemBundle, std::ios::binary); system)
        text << system.rdbuf();
    // The newline in front keeps a BEGIN line from joining a preceding line that has no line end.
    for (const auto& der : roots)
        text << '\n'
             << toPem(der);
    // The process id keeps two programs from writing the same temporary file, and staying in the
    // same directory lets the rename replace the bundle in one step.
    const auto temporary = path.parent_path() / ("Root.pem." + std::to_string(::getpid()));
    {
        // The inner scope closes the file before the rename. A failed write returns early and
        // leaves the previous bundle in place.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text.str();
        if (!out.flush())
            return;
    }
    std::filesystem::rename(temporary, path, ec);
}

} // namespace

// No value means that there is no bundle to use; a failed check of the file counts as that too.
std::optional<std::filesystem::path> MachineCertStore::rootBundle()
{
    std::error_code ec;
    auto path = bundlePath();
    if (!std::filesystem::exists(path, ec))
        return std::nullopt;
    return path;
}

// True also when the certificate was in ROOT already, since add reports a duplicate as success.
bool MachineCertStore::addRoot(std::string_view pem)
{
    const std::optional<std::string> der = derFromPem(pem);
    return der && add("ROOT", *der) == Win32Error::kSuccess;
}

std::optional<std::string> MachineCertStore::derFromPem(std::string_view pem)
{
    // The BIO reads the caller's bytes without copying them, so pem must stay alive until the
    // parse is done.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    // Reads the first certificate in the text; later ones are ignored.
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate)
        return std::nullopt;
    // Being null, it makes i2d_X509 allocate the buffer itself, to be released with OPENSSL_free.
    unsigned char* der = nullptr;
    int length = i2d_X509(certificate.get(), &der);
    if (length <= 0)
        return std::nullopt;
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

bool MachineCertStore::storeExists(std::string_view store)
{
    const std::string name = upper(store);
    return std::find(kStores.begin(), kStores.end(), name) != kStores.end();
}

std::optional<MachineCertStore::Certificate> MachineCertStore::parse(std::string_view der)
{
    X509Ptr certificate = fromDer(der);
    if (!certificate)
        return std::nullopt;
    Certificate out;
    out.der = std::string(der);
    out.subject = simpleDisplayName(X509_get_subject_name(certificate.get()));
    out.issuer = simpleDisplayName(X509_get_issuer_name(certificate.get()));
    // The hash covers the bytes as given, which are exactly one certificate because fromDer
    // refuses trailing data.
    out.thumbprint = sha1(der);
    return out;
}

uint32_t MachineCertStore::add(std::string_view store, std::string_view der)
{
    if (!storeExists(store))
        return Win32Error::kFileNotFound;
    auto parsed = parse(der);
    if (!parsed)
        return kBadEncoding;
    const std::string name = upper(store);
    std::vector<std::string> roots;
    bool added = false;
    // Lookup and insert share one transaction, so two programs adding the same certificate cannot
    // both insert it.
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        if (tx.query("SELECT 1 FROM cert_store WHERE store = ? AND thumbprint = ?", {name, parsed->thumbprint})
                .empty()) {
            tx.exec("INSERT INTO cert_store(store, thumbprint, der) VALUES(?, ?, ?)",
                    {name, parsed->thumbprint, parsed->der});
            added = true;
        }
        // Read after the insert and in the same transaction, so the list includes the new
        // certificate.
        if (name == "ROOT")
            roots = storedDer(tx, name);
    });
    // A duplicate changes no row and leaves the bundle file alone.
    if (added && name == "ROOT")
        writeBundle(roots);
    return Win32Error::kSuccess;
}

uint32_t MachineCertStore::list(std::string_view store, std::vector<Certificate>& out)
{
    out.clear();
    if (!storeExists(store))
        return Win32Error::kFileNotFound;
    std::vector<std::string> stored;
    HostState::of(kTables).read([&](HostState::Tx& tx) { stored = storedDer(tx, upper(store)); });
    // Stored bytes that no longer parse are skipped without failing the listing.
    for (const auto& der : stored)
        if (auto parsed = parse(der))
            out.push_back(std::move(*parsed));
    return Win32Error::kSuccess;
}

uint32_t MachineCertStore::remove(std::string_view store, std::string_view thumbprint)
{
    if (!storeExists(store))
        return Win32Error::kFileNotFound;
    const std::string name = upper(store);
    long long removed = 0;
    std::vector<std::string> roots;
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("DELETE FROM cert_store WHERE store = ? AND thumbprint = ?", {name, std::string(thumbprint)});
        // Must be read before the next DELETE, whose own count would replace it.
        removed = tx.changes();
        // The private key goes with its certificate, so adding the certificate again later does
        // not bring the old key back.
        tx.exec("DELETE FROM cert_keys WHERE store = ? AND thumbprint = ?", {name, std::string(thumbprint)});
        if (name == "ROOT")
            roots = storedDer(tx, name);
    });
    if (removed == 0)
        return kNotFound;
    if (name == "ROOT")
        writeBundle(roots);
    return Win32Error::kSuccess;
}

} // namespace kyv::platform

namespace kyv::platform {

uint32_t MachineCertStore::addWithKey(std::string_view store, std::string_view der, std::string_view keyDer)
{
    // Because a duplicate counts as success, a key can be attached to a certificate already in the
    // store, or take the place of its earlier key.
    const uint32_t added = add(store, der);
    if (added != Win32Error::kSuccess)
        return added;
    // The result can be dereferenced unchecked: add succeeds only after parsing these same bytes.
    const std::string thumbprint = parse(der)->thumbprint;
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT OR REPLACE INTO cert_keys(store, thumbprint, key) VALUES(?, ?, ?)",
                {upper(store), thumbprint, std::string(keyDer)});
    });
    return Win32Error::kSuccess;
}

// An unknown store, an unknown thumbprint and a certificate without a key all give no value.
std::optional<std::string> MachineCertStore::privateKey(std::string_view store, std::string_view thumbprint)
{
    std::optional<std::string> key;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT key FROM cert_keys WHERE store = ? AND thumbprint = ?", {upper(store), std::string(thumbprint)});
        if (!rows.empty())
            key = rows[0][0];
    });
    return key;
}

} // namespace kyv::platform
