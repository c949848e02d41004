/*
 * Runs one back end for a simulated root and ties it into the simulated machine. Construction
 * claims the root's folder, enters the machine's network namespace, starts the HTTPS server with
 * the tenant's routes, writes a record file, puts the server's CA into the ROOT store and adds the
 * host names to the hosts file. While it serves, placeholders in replies are resolved from the
 * registry, the gateway and OpenVPN records, or credentials made on demand. Destruction, or a
 * failed construction, stops the server first and then undoes the changes, guided by the record
 * file.
 */
#include "platform/sim/backend/SimBackend.h"

#include "platform/certs/MachineCertStore.h"
#include "platform/host/MachineNamespace.h"
#include "platform/host/SimRoot.h"
#include "platform/registry/AppSettings.h"
#include "platform/sim/gateway/GatewayOpenVpn.h"
#include "platform/sockets/HostsFile.h"

#include <arpa/inet.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kyv::platform {

namespace {

// Marks the hosts file lines a back end wrote, so that only they go.
const std::string kHostsTag = "# kyvsim backend";

// A missing file reads as empty text. The hosts file and JSON readers below rely on that.
std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces a file whole, so that a reader never sees half of it.
void writeWhole(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    // The temporary file sits in the same folder because a rename replaces its target in one step
    // only within one file system.
    const std::filesystem::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Checked before the rename, so a write that fails, on a full disk for instance, leaves
        // the old file in place.
        if (!out.flush())
            throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, path);
}

// The hosts file without this root's back-end lines (CR LF kept as written).
std::string hostsWithoutOurs()
{
    // getline removes only the "\n", so a "\r" stays in the line and CR LF comes back when "\n" is
    // added. A last line without an ending gains one, which keeps a line appended later separate.
    std::istringstream lines(readAll(HostsFile::path()));
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.find(kHostsTag) == std::string::npos)
            kept += line + "\n";
    return kept;
}

void removeHostsEntries()
{
    if (!std::filesystem::exists(HostsFile::path()))
        return;
    const std::string kept = hostsWithoutOurs();
    // When nothing but white space would remain, the file itself is removed.
    if (kept.find_first_not_of(" \t\r\n") == std::string::npos) {
        std::error_code ec;
        std::filesystem::remove(HostsFile::path(), ec);
        return;
    }
    writeWhole(HostsFile::path(), kept);
}

void addHostsEntries(const std::string& address, const std::vector<std::string>& names)
{
    if (names.empty())
        return;
    std::string line = address;
    for (const std::string& name : names)
        line += " " + name;
    writeWhole(HostsFile::path(), hostsWithoutOurs() + line + " " + kHostsTag + "\r\n");
}

// Converts the first certificate in the PEM text; none when there is no readable one.
std::optional<std::string> derOfPem(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate)
        return std::nullopt;
    // A null pointer makes i2d_X509 allocate the buffer itself, so it is copied and then released
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0)
        return std::nullopt;
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// Two lower-case digits a byte: bytes 10 and 255 give "0aff". The loop variable is unsigned so
// that bytes from 128 up are not sign-extended into longer numbers.
std::string hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char byte : bytes) {
        std::snprintf(two, sizeof two, "%02x", byte);
        out += two;
    }
    return out;
}

// The reverse of hex(): "0aff" gives bytes 10 and 255. An odd length is refused, and empty text
// gives an empty string, which callers have to tell apart from none.
std::optional<std::string> unhex(const std::string& text)
{
    if (text.size() % 2)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1)
            return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

// Makes a random UUID of version 4 in the usual 8-4-4-4-12 grouping.
std::string newUdid()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes for a UDID");
    // Sets the version in the top four bits of byte 6 and the variant in the top two of byte 8,
    // leaving the rest random: 0xff becomes 0x4f in the first and 0xbf in the second.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    const std::string digits = hex(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) + "-" + digits.substr(20);
}

// Drops the one reference held on a root object. Members looked up in it are borrowed and go with
// it.
struct JsonRelease {
    void operator()(json_object* object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonRelease>;

// A string member of a JSON file; none when the file or the member is missing.
std::optional<std::string> fileMember(const std::filesystem::path& path, const std::string& name)
{
    Json document(json_tokener_parse(readAll(path).c_str()));
    json_object* member = nullptr;
    // A member that is not a string, such as a number, counts as missing.
    if (!document || !json_object_object_get_ex(document.get(), name.c_str(), &member) || !json_object_is_type(member, json_type_string))
        return std::nullopt;
    // Copied because the text belongs to the document, which is released on return.
    return std::string(json_object_get_string(member));
}

} // namespace

std::filesystem::path SimBackend::recordFile()
{
    return SimRoot::hostDir() / "backend.json";
}

std::filesystem::path SimBackend::folder()
{
    return SimRoot::hostDir() / "backend";
}

std::filesystem::path SimBackend::requestLog()
{
    return folder() / "requests.log";
}

std::filesystem::path SimBackend::gatewayFile()
{
    return MachineNamespace::file();
}

bool SimBackend::isLoopback(const std::string& address)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

SimBackend::SimBackend(Options options) : m_options(std::move(options))
{
    m_address = m_options.address.empty() ? SimRoot::loopbackAddress() : m_options.address;
    if (!isLoopback(m_address))
        throw std::runtime_error(m_address + " is not a loopback address: the back end stays on this machine");
    // Made beforehand because create_directory below creates a single level.
    std::filesystem::create_directories(SimRoot::hostDir());
    // The folder is the root's one back end: a second start finds it taken.
    if (std::filesystem::exists(recordFile()) || !std::filesystem::create_directory(folder()))
        throw std::runtime_error("a back end of this root is running or was not stopped (kyvsim backend stop)");
    // Starts only once the folder has been claimed: a start refused because of another back end
    // must not reach cleanUp(), which would remove that one's files and entries.
    try {
        std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
        // The product's services run in the machine's namespace: they reach
        // the back end on its loopback.
        std::string problem;
        // Has to come before the server is made, as a Linux socket belongs to the network
        // namespace its thread was in when it was created.
        if (!MachineNamespace::enter(&problem))
            throw std::runtime_error("cannot enter the machine's network namespace: " + problem);
        // This and the bridge CA are set before any route is served; value() reads both without a
        // lock.
        m_enrolledUdid = newUdid();
        m_bridgeAuthority = LocalBackend::makeAuthority(folder(), "KYV Bridge CA");

        LocalBackend::Options server;
        server.names = m_options.tenant.hosts();
        // The server certificate needs at least one name. The hosts file still gets no line for a
        // tenant without hosts.
        if (server.names.empty())
            server.names = {"localhost"};
        server.address = m_address;
        server.port = m_options.port;
        // Not created here: LocalBackend makes the folder itself and refuses one that exists.
        server.folder = folder() / "server";
        server.observer = [this](const LocalBackend::Request& request, int status) {
            // Method, path, User-Agent and the reply's status: enough to tell
            // who called, and no body or query, which may carry a deploy key.
            std::lock_guard lock(m_logMutex);
            std::ofstream(requestLog(), std::ios::app) << request.method << '\t' << request.path << '\t'
                                                       << request.header("User-Agent").value_or("") << '\t' << status << '\n';
        };
        // The server already listens here, and until the next statement adds the routes it answers
        // 404.
        m_backend = std::make_unique<LocalBackend>(std::move(server));
        m_options.tenant.serveOn(*m_backend, [this](const std::string& name, std::string& missing) { return value(name, missing); });

        const std::optional<std::string> der = derOfPem(m_backend->caPem());
        const std::optional<MachineCertStore::Certificate> parsed = der ? MachineCertStore::parse(*der) : std::nullopt;
        if (!parsed)
            throw std::runtime_error("the back end's CA cannot be read");
        m_rootThumbprint = hex(parsed->thumbprint);
        // Written before the CA goes into the store, because cleanUp() finds the certificate to
        // remove by the thumbprint in this file. A failure after this point can therefore still be
        // undone.
        writeRecord();
        if (MachineCertStore::add("ROOT", *der) != 0)
            throw std::runtime_error("the back end's CA cannot go into the ROOT store");
        // Comes after the store, so that the names lead here only once clients can verify the
        // certificate.
        addHostsEntries(m_address, m_options.tenant.hosts());
        // Creates the log if no request has done so yet; append mode keeps lines already written.
        std::ofstream(requestLog(), std::ios::app);
    } catch (...) {
        // Stopping the server joins its threads, which call value() and the observer and use files
        // in the folder, so it goes before the clean-up.
        m_backend.reset();
        cleanUp();
        throw;
    }
}

SimBackend::~SimBackend()
{
    // Stopped explicitly, since the request threads use other members of this object as well as
    // the folder about to be removed.
    m_backend.reset();
    cleanUp();
}

void SimBackend::addRoutes(const BackendTenant& routes)
{
    routes.serveOn(*m_backend, [this](const std::string& name, std::string& missing) { return value(name, missing); });
}

// json_object_object_add takes over each value, so releasing the root object frees them all. The
// port is the one actually bound, even when 0 was asked for.
void SimBackend::writeRecord() const
{
    Json record(json_object_new_object());
    json_object_object_add(record.get(), "pid", json_object_new_int(static_cast<int>(::getpid())));
    json_object_object_add(record.get(), "address", json_object_new_string(m_address.c_str()));
    json_object_object_add(record.get(), "port", json_object_new_int(m_backend ? m_backend->port() : 0));
    json_object_object_add(record.get(), "rootThumbprint", json_object_new_string(m_rootThumbprint.c_str()));
    writeWhole(recordFile(), std::string(json_object_to_json_string_ext(record.get(), JSON_C_TO_STRING_PRETTY)) + "\n");
}

// Works from the files alone and tolerates missing pieces, so it can follow a start that failed
// half-way. The thumbprint is read before the record is deleted; without a usable one the ROOT
// store is left as it is.
void SimBackend::cleanUp()
{
    removeHostsEntries();
    if (auto thumbprint = fileMember(recordFile(), "rootThumbprint"))
        if (auto bytes = unhex(*thumbprint); bytes && !bytes->empty())
            MachineCertStore::remove("ROOT", *bytes);
    std::error_code ec;
    std::filesystem::remove_all(folder(), ec);
    std::filesystem::remove(recordFile(), ec);
}

// Supplies OpenVPN credentials when no server has left a record. The password and the CA are made
// at first use and then kept, so later requests see the same values.
std::optional<std::string> SimBackend::serverlessOpenVpn(const std::string& name, std::string& missing)
{
    if (name == "openvpnUser")
        return std::string(GatewayOpenVpn::kUser);
    // Held while openssl runs too, so that two simultaneous requests cannot each make a CA over
    // the other's files.
    std::lock_guard lock(m_mutex);
    if (name == "openvpnPassword") {
        if (m_serverlessPassword.empty()) {
            unsigned char bytes[16];
            if (RAND_bytes(bytes, sizeof bytes) != 1) {
                missing = "no random bytes for a password";
                return std::nullopt;
            }
            m_serverlessPassword = hex(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
        }
        return m_serverlessPassword;
    }
    // The caller passes only three names, so what is left here is "openvpnCa".
    if (m_serverlessCa.empty()) {
        try {
            m_serverlessCa = LocalBackend::makeAuthority(folder(), "KYV OpenVPN CA").pem();
        } catch (const std::exception& error) {
            missing = std::string("the OpenVPN CA cannot be made: ") + error.what();
            return std::nullopt;
        }
    }
    return m_serverlessCa;
}

// The caller must hold m_mutex. The UDID becomes the certificate's host name, so issueCertificate
// throws for one with characters outside its plain set.
void SimBackend::certifyBridge(const std::string& udid)
{
    const LocalBackend::Identity issued = LocalBackend::issueCertificate(m_bridgeAuthority, {udid}, "", folder(), "bridge");
    m_bridge["bridgeCert"] = readAll(issued.certificate);
    m_bridge["bridgeKey"] = readAll(issued.key);
    std::error_code ec;
    // From here on the key is kept in memory only.
    std::filesystem::remove(issued.key, ec);
    // Set last: when issuing throws, the UDID still differs and the next request tries again.
    m_bridgeUdid = udid;
}

// Finds which group a name belongs to and returns its value, or none with the reason in `missing`.
// It runs on the server's connection threads, several at once, so values made on demand are
// guarded by m_mutex.
std::optional<std::string> SimBackend::value(const std::string& name, std::string& missing)
{
    static const std::map<std::string, std::string> hosts = {
        {"apiHost", KYV_DEFAULT_API_HOST},
        {"websocketHost", KYV_DEFAULT_WEBSOCKET_HOST},
        {"authHost", KYV_DEFAULT_AUTH_HOST},
        {"publicApiHost", KYV_DEFAULT_PUBLIC_API_HOST},
        {"downloadHost", KYV_DEFAULT_DOWNLOAD_HOST},
        {"fleetHost", KYV_DEFAULT_FLEET_HOST},
    };
    if (auto host = hosts.find(name); host != hosts.end())
        return host->second;
    if (name == "enrolledUdid")
        return m_enrolledUdid;
    if (name == "bridgeCa")
        return m_bridgeAuthority.pem();
    if (name == "bridgeCert" || name == "bridgeKey") {
        // Read at each call, so a device that enrols after the start is noticed.
        const std::optional<std::string> udid = AppSettings(AppSettings::Scope::Machine).value("UDID");
        if (!udid || udid->empty()) {
            missing = "the device is not enrolled (no \"UDID\" in the registry)";
            return std::nullopt;
        }
        std::lock_guard lock(m_mutex);
        // Certificate and key are asked for by separate calls. Issuing again only when the UDID
        // changes keeps the two a matching pair.
        if (*udid != m_bridgeUdid) {
            try {
                certifyBridge(*udid);
            } catch (const std::exception& error) {
                missing = std::string("the bridge certificate cannot be made: ") + error.what();
                return std::nullopt;
            }
        }
        return m_bridge[name];
    }
    // Maps each placeholder to its member in the gateway's file. Address and port are not listed,
    // as both are cut out of "endpoint".
    static const std::map<std::string, std::string> gateway = {
        {"gatewayEndpoint", "endpoint"},
        {"gatewayPublicKey", "gatewayPublicKey"},
        {"clientPrivateKey", "clientPrivateKey"},
        {"clientPublicKey", "clientPublicKey"},
        {"clientAddress", "clientAddress"},
        {"tunnelAddress", "tunnelAddress"},
    };
    const bool gatewayAddress = name == "gatewayAddress" || name == "gatewayPort";
    if (auto member = gateway.find(name); member != gateway.end() || gatewayAddress) {
        if (!std::filesystem::exists(gatewayFile())) {
            missing = "no gateway (host/gateway.json is missing: kyvsim gateway start writes it)";
            return std::nullopt;
        }
        // For those two names `member` is the end iterator, so gatewayAddress has to be tested
        // before member->second is touched.
        std::optional<std::string> text = fileMember(gatewayFile(), gatewayAddress ? "endpoint" : member->second);
        if (text && gatewayAddress) {
            // The last colon separates the port: "[fd00::1]:4000" gives "[fd00::1]" and "4000". An
            // endpoint without a colon yields none.
            const size_t colon = text->rfind(':');
            text = colon == std::string::npos ? std::nullopt
                                              : std::optional<std::string>(name == "gatewayAddress" ? text->substr(0, colon) : text->substr(colon + 1));
        }
        if (!text || text->empty())
            missing = "host/gateway.json has no usable \"" + (gatewayAddress ? std::string("endpoint") : member->second) + "\"";
        return text && !text->empty() ? text : std::nullopt;
    }
    static const std::map<std::string, std::string> openvpn = {
        {"openvpnCa", "ca"},
        {"openvpnUser", "user"},
        {"openvpnPassword", "password"},
    };
    if (auto member = openvpn.find(name); member != openvpn.end()) {
        const std::filesystem::path file = GatewayOpenVpn::file();
        // The choice is made per request, so a server started later takes over. Once its record
        // exists, a missing member is reported and not replaced by a made-up value.
        if (!std::filesystem::exists(file))
            return serverlessOpenVpn(name, missing);
        std::optional<std::string> text = fileMember(file, member->second);
        if (!text || text->empty())
            missing = "the openvpn server's record has no usable \"" + member->second + "\"";
        return text && !text->empty() ? text : std::nullopt;
    }
    // Reached only by names that belong to none of the groups above.
    missing = "the simulated world has no such value";
    return std::nullopt;
}

} // namespace kyv::platform
