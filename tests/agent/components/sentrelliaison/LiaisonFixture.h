/*
 * Runs the bridge over real loopback TLS, with scripted roles at the far end of the bus: a test's
 * HTTPS request enters the bridge, crosses the bus to a role, and the answer returns as HTTP. The
 * simulated registry carries the UDID, the port and the wrapped CA between bridge and test.
 * startServing keeps the needed order: roles first, then the bridge, then the wait that fills in
 * caFile and port, which call() depends on. Tear-down runs the other way, bridge before bus
 * server.
 */
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BridgeTools.h"
#include "agent/components/sentrelliaison/BridgeSecrets.h"
#include "agent/components/sentrelliaison/SentrelLiaison.h"
#include "agent/globalconsts/GlobalConsts.h"
#include "agent/messenger/dispatcher/MessageDispatcher.h"
#include "agent/settings/Settings.h"
#include "agent/typedefs/ErrorRecords.h"
#include "agent/sys/RegistrySettings.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/registry/Registry.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/SimRootGuard.h"

namespace bridgetest {

using namespace kyv::agent;
using sentrelliaison::SentrelLiaison;
using typedefs::Bytes;
using typedefs::BytesResult;

inline const std::string kUdid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// A CA and a device certificate for the UDID, made once with openssl.
struct TestCerts {
    // Names a directory that make() has already removed; only the texts below can still be used.
    std::filesystem::path dir;
    std::string ca, cert, key;

    static const TestCerts& get()
    {
        // The first caller pays for the openssl runs and later callers in the process share the
        // result. If make() throws, the next call tries again.
        static const TestCerts certs = make();
        return certs;
    }

    // The connection-certificates document as the configuration handler serves it.
    std::string document() const
    {
        // A JSON string can't hold a raw line feed, so each one becomes a backslash and an n. PEM
        // text has no quotes or backslashes, so nothing else needs escaping.
        auto escape = [](const std::string& pem) {
            std::string out;
            for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
            return out;
        };
        return "{\"ca\":\"" + escape(ca) + "\",\"cert\":\"" + escape(cert) + "\",\"key\":\"" + escape(key) + "\"}";
    }

private:
    static TestCerts make()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kyv-bridge-certs-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, which is why pattern is a mutable
        // string and is read again afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        TestCerts c;
        c.dir = pattern;
        const auto caKey = c.dir / "ca.key", caPem = c.dir / "ca.pem", key = c.dir / "dev.key", csr = c.dir / "dev.csr",
                   pem = c.dir / "dev.pem", ext = c.dir / "dev.ext";
        openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=KYV Device CA'"
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout "
                + quoted(caKey) + " -out " + quoted(caPem));
        // handshakes() and call() use the UDID as the host name in their URLs. curl compares that
        // name with the certificate, so without this DNS entry every verified connection would
        // fail.
        writeFile(ext, "subjectAltName=DNS:" + kUdid + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + kUdid + " -keyout "
                + quoted(key) + " -out " + quoted(csr));
        // Signing comes last because it needs the CA's key and certificate, the device's request
        // and the extension file.
        openssl("x509 -req -days 2 -in " + quoted(csr) + " -CA " + quoted(caPem) + " -CAkey " + quoted(caKey)
                + " -set_serial 7 -extfile " + quoted(ext) + " -out " + quoted(pem));
        c.ca = readFile(caPem);
        c.cert = readFile(pem);
        c.key = readFile(key);
        // The texts are all the tests use: the files go at once.
        std::error_code ec;
        // With an error code passed in, a failed removal doesn't throw, and the certificates
        // already read are still returned.
        std::filesystem::remove_all(c.dir, ec);
        return c;
    }
};

// The roles behind the bus that the tests need, recording what reached them.
struct FakeRoles : typedefs::OAConCerter, typedefs::OAHomer, typedefs::SASEConnecter, typedefs::CollectLogger {
    // Guards the recorded calls and the scripted answers, since the roles run on the bus server's
    // side while the test thread may be looking at them.
    std::mutex mu;
    std::vector<std::pair<std::string, bool>> homeCalls;
    std::vector<std::string> runbookCalls;
    std::string conCerts = TestCerts::get().document();
    Error conCertsError;
    // Stays empty until a "slow" call finishes. It becomes true only if that call's context was
    // cancelled within the five seconds, and false if the wait ran out or the context ended for
    // another reason.
    std::optional<bool> slowEnded;

    BytesResult OAConCert(const ContextPtr&, const Bytes&, bool) override
    {
        std::lock_guard lock(mu);
        return {conCerts, conCertsError};
    }
    // The request data selects the outcome: "timeout", "oops" and "backoff" each return a
    // different kind of error, "slow" waits on the context, and other data gets the home document.
    // The call is recorded before the choice, so failed calls are counted too.
    BytesResult OAHome(const ContextPtr& ctx, const Bytes& data, bool refresh) override
    {
        std::unique_lock lock(mu);
        homeCalls.emplace_back(data, refresh);
        if (data == "timeout") return {{}, Error::wrap("OAHome", Context::deadlineExceeded())};
        if (data == "oops") return {{}, Error::of(typedefs::HTTPRequestError{"oops", 0, 500, "https://api/v2/agent/home"})};
        if (data == "backoff") return {{}, Error::make("OAHome: backoff active")};
        if (data == "slow") {
            // Holding the lock through the wait would block the other roles and a test that reads
            // the records for up to five seconds. It is taken again before slowEnded is written.
            lock.unlock();
            const bool ended = ctx->waitFor(std::chrono::seconds(5));
            lock.lock();
            slowEnded = ended && ctx->err().is(Context::canceled());
            return {{}, ctx->err()};
        }
        return {"{\"home\":1}", {}};
    }
    BytesResult SASEConnect(const ContextPtr&, const Bytes&) override { return {"SUCCESS", {}}; }
    typedefs::CollectLogsResult CollectLogs(const ContextPtr&, const std::string& desktopPath) override
    {
        std::lock_guard lock(mu);
        // The path is handed back unchanged next to a fixed log path, so a test can tell what
        // arrived and what the role added.
        runbookCalls.push_back(desktopPath);
        return {desktopPath, "C:\\Windows\\Temp\\kyvlogs-1.zip", {}};
    }
};

// code tells whether the transfer worked, status what the server said. A request that got no HTTP
// response leaves status at 0, so check code first.
struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string contentType;
};

class LiaisonFixture : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the simulated root has to exist
    // before dir is derived from it, and it outlives the bus and the bridge.
    SimRootGuard sim;
    std::filesystem::path dir = sim.root() / "bridge-test";
    std::shared_ptr<dispatcher::MessageDispatcher> bus = std::make_shared<dispatcher::MessageDispatcher>();
    std::shared_ptr<parceler::Parceler> server = parceler::Parceler::New(bus);
    // Registered with the bus server by plain pointer, so it must stay alive until TearDown has
    // joined the serving thread.
    FakeRoles roles;
    ContextPtr serveCtx;
    CancelFunc stopServe;
    std::thread serving;
    broker::OneShotPtr shutdownCalled = std::make_shared<broker::OneShot>();
    SentrelLiaison::Options options;
    std::unique_ptr<SentrelLiaison> bridge;
    CancelFunc stopBridge;
    std::string auth;
    std::string caFile;
    int port = 0;
    long timeoutMs = 10000;

    void SetUp() override
    {
        std::filesystem::create_directories(dir);
        // A hunt reads the stored port on its first try only. A new one for each test makes the
        // bridge start from the "sharedPort" written below.
        options.hunt = std::make_shared<sentrelliaison::PortHunt>();
        options.udidWaitTime = std::chrono::milliseconds(20);
        setValue("UDID", kUdid);
        // Away from the ports other programs on this host tend to use.
        setValue("sharedPort", std::to_string(20000 + std::rand() % 30000));
        std::tie(serveCtx, stopServe) = Context::withCancel(Context::background());
        // Built from the same UDID that was just stored, so that it matches what the bridge
        // expects in the Authorization header.
        auth = sentrelliaison::BridgeSecrets::createAuthValue(kUdid).value;
    }

    // The bridge stops while the bus can still answer it. The server's context must be cancelled
    // before the join, which would otherwise wait for a Serve that has no reason to return.
    void TearDown() override
    {
        stopComponent();
        stopServe();
        // A test that started no bus server has no thread to join.
        if (serving.joinable()) serving.join();
    }

    // Writes straight to the 32-bit registry view, so a test can plant a value without going
    // through the agent's own setters.
    static void setValue(const std::string& name, const std::string& value)
    {
        kyv::platform::Registry::setValue("HKLM\\SOFTWARE\\KYV\\KYV Connect", name, kyv::platform::Registry::View::Wow32,
                                          kyv::platform::Registry::Value::text(value));
    }
    static std::string value(const std::string& name)
    {
        // The lookup's error is dropped; waitUntilServing simply treats an empty text as not
        // stored yet.
        return sys::RegistrySettings::GetSetting(globalconsts::kProductKeyPath, name).value;
    }

    // Passing false leaves the certificate role unregistered, for tests of a bridge that can't
    // fetch its certificates.
    void serveRoles(bool withConCerts = true)
    {
        if (withConCerts) {
            ASSERT_FALSE(server->RegisterOAConCert(&roles));
        }
        ASSERT_FALSE(server->RegisterOAHome(&roles));
        ASSERT_FALSE(server->RegisterSASEConnect(&roles));
        ASSERT_FALSE(server->RegisterCollectLogs(&roles));
        serving = std::thread([this] { server->Serve(serveCtx, 16); });
    }

    // Connects the bridge to the agent's real settings functions, so the port and secret it stores
    // end up in the simulated registry, where waitUntilServing looks for them.
    void startComponent()
    {
        bridge = std::make_unique<SentrelLiaison>(
            std::make_shared<sentrelliaison::ParcelerRequester>(parceler::Parceler::New(bus)),
            [] { return settings::Settings::UDID(); }, [] { return settings::Settings::SharedPort(); },
            [](std::int64_t p) { return settings::Settings::SetSharedPort(p); },
            [](const std::string& s) { return settings::Settings::SetSharedSecret(s); }, shutdownCalled, options);
        ContextPtr ctx;
        std::tie(ctx, stopBridge) = Context::withCancel(Context::background());
        ASSERT_FALSE(bridge->Start(ctx));
    }

    // Does nothing when no bridge exists, so a test may stop the bridge itself and TearDown can
    // still call this. The object is destroyed only after the wait for its stop.
    void stopComponent()
    {
        if (!bridge) return;
        stopBridge();
        EXPECT_TRUE(bridge->Stopped()->waitFor(std::chrono::seconds(10)));
        bridge.reset();
    }

    static bool accepts(int candidate)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(candidate));
        ::inet_pton(AF_INET, kyv::platform::LoopbackSocket::localHost().c_str(), &sa.sin_addr);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
    }

    // Whether the bridge itself answers on the port: a TLS handshake that
    // verifies against its CA. Another process may hold a port the hunt
    // tried, so a plain accept proves nothing.
    bool handshakes(int candidate) const
    {
        CURL* curl = curl_easy_init();
        const std::string url = "https://" + kUdid + ":" + std::to_string(candidate) + "/";
        // The host:port:address entry sends the connection to loopback while the UDID remains the
        // name TLS verifies. Its port has to equal the one in the URL, or curl would ignore the
        // entry and look the name up.
        curl_slist* resolve = curl_slist_append(nullptr, (kUdid + ":" + std::to_string(candidate) + ":" + kyv::platform::LoopbackSocket::localHost()).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        // Ends after the TLS handshake without sending a request, so probing needs no
        // authorization and reaches no role.
        curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
        const bool ok = curl_easy_perform(curl) == CURLE_OK;
        curl_easy_cleanup(curl);
        curl_slist_free_all(resolve);
        return ok;
    }

    // Waits until the bridge serves on the port "sharedPort" names, with the
    // CA "sharedSecret" wraps unwrapped into the file the client trusts.
    void waitUntilServing()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string unwrapped;
        while (std::chrono::steady_clock::now() < until) {
            const std::string stored = value("sharedPort");
            const std::string secret = value("sharedSecret");
            if (!stored.empty() && !secret.empty()) {
                // Unwrapping starts three openssl processes, so it is repeated only when the
                // stored secret has changed, not on each 10 ms round.
                if (secret != unwrapped) {
                    const std::string constant = kyv::platform::ProtectedSettings::get("sharedConstant").value();
                    caFile = (dir / "bridge-ca.pem").string();
                    writeFile(caFile, unwrapSecret(dir, secret, kUdid, constant));
                    unwrapped = secret;
                }
                // SetUp stored a port before the bridge existed, and the hunt may have moved on
                // since, so a stored number alone doesn't show where the bridge listens.
                if (handshakes(std::stoi(stored))) {
                    port = std::stoi(stored);
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the bridge did not start serving";
    }

    void startServing()
    {
        serveRoles();
        startComponent();
        waitUntilServing();
    }

    // Without a body this is a GET; with one, even an empty one, it becomes a POST. An absent
    // authorization sends no such header, which differs from sending a wrong one.
    Answer call(const std::string& path, std::optional<std::string> authorization,
                std::optional<std::string> body = std::nullopt)
    {
        Answer answer;
        CURL* curl = curl_easy_init();
        const std::string url = "https://" + kUdid + ":" + std::to_string(port) + path;
        curl_slist* resolve = curl_slist_append(nullptr, (kUdid + ":" + std::to_string(port) + ":" + kyv::platform::LoopbackSocket::localHost()).c_str());
        curl_slist* headers = nullptr;
        if (authorization) headers = curl_slist_append(headers, ("Authorization: " + *authorization).c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
        if (body) {
            // curl keeps only the pointer, so body must live until the transfer ends. The explicit
            // size below lets it contain zero bytes.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        }
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
        // The plus sign turns the lambda into a plain function pointer, as curl's variadic call
        // can't take a closure object. Returning less than the full size would abort the transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, size * n);
            return size * n;
        });
        answer.code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        char* type = nullptr;
        // The text belongs to the curl handle, so it is copied before cleanup. It stays null when
        // the response had no Content-Type.
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (type) answer.contentType = type;
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
        curl_easy_cleanup(curl);
        return answer;
    }
};

} // namespace bridgetest
