#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"
#include "corelib/BridgeTrust.h"
#include "corelib/VTCurl.h"
#include "platform/certs/MachineCertStore.h"
#include "platform/filtering/FilterEngine.h"
#include "platform/filtering/FilterTypes.h"
#include "platform/host/WinPath.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/registry/Registry.h"
#include "platform/sockets/LoopbackSocket.h"
#include "support/BridgeSecret.h"
#include "support/KyvsimRun.h"
#include "support/PrivateNamespaces.h"
#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"
#include "support/TestBackend.h"

using namespace std::chrono_literals;
using agent_bus_test::ProgramRun;
using kyv::platform::FilterEngine;
using kyv::platform::Registry;
using kyv::platform::WinPath;

// The running agent program's tunnel routes, called through its bridge the
// way the core calls them: the real curl (and the core's own client) on
// loopback, trusting the CA the agent wraps in "sharedSecret", with the
// Authorization the bridge checks. The agent runs in a network namespace of
// the test where 192.0.0.1, the address the tunnel check pings, answers on
// loopback; the tunnel adapter is the WireGuard library stand-in's.
namespace {

constexpr const char* kProductKey = "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";
const std::string kUdid = "6a2f0c1e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kPrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
// The connect document as the core sends it.
std::string connectDocument()
{
    std::string document = R"({"wireguard":"[Interface]\nPrivateKey=)" + kPrivateKey;
    document += R"(\nAddress=10.66.0.2\n[Peer]\nPublicKey=HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=)";
    document += R"(\nAllowedIPs=10.66.0.0/24","routes":["198.19.20.0 255.255.255.0 x"],)";
    document += R"("dns":["198.18.5.1"],"dnsSuffix":"corp.example",)";
    document += R"("connection":{"connect":["198.18.9.1"]},"ports":["51820"]})";
    return document;
}
const std::string kDocument = connectDocument();

struct Reply {
    int status = 0;
    std::string body;
};

// What the tunnel's bring-up changes on the simulated host.
struct HostSnapshot {
    std::string adapters, routes, devices, filters, wireguard, smb, smbServer;

    static HostSnapshot take()
    {
        return {runKyvsim({"adapter", "list"}), runKyvsim({"route", "list"}), runKyvsim({"device", "list"}),
                runKyvsim({"wfp", "list"}), runKyvsim({"wireguard", "list"}), runKyvsim({"smb"}),
                runKyvsim({"smb", "server"})};
    }
};

void expectSame(const HostSnapshot& before, const HostSnapshot& after)
{
    EXPECT_EQ(after.adapters, before.adapters);
    EXPECT_EQ(after.routes, before.routes);
    EXPECT_EQ(after.devices, before.devices);
    EXPECT_EQ(after.filters, before.filters);
    EXPECT_EQ(after.wireguard, before.wireguard);
    EXPECT_EQ(after.smb, before.smb);
    EXPECT_EQ(after.smbServer, before.smbServer);
}

void setProductValue(const std::string& name, const std::string& value)
{
    ASSERT_EQ(Registry::setValue(kProductKey, name, Registry::View::Native64, Registry::Value::text(value)),
              kyv::platform::Win32Error::kSuccess);
}

std::string productValue(const std::string& name)
{
    Registry::Value value;
    if (Registry::getValue(kProductKey, name, Registry::View::Native64, value) != kyv::platform::Win32Error::kSuccess)
        return {};
    std::string text = value.data;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::string quoted(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

// A transaction of another session of the filtering engine: while it is
// open, the agent's filter step (which waits up to its bound) cannot begin.
class FilterTransactionHold {
public:
    FilterTransactionHold()
    {
        EXPECT_EQ(FilterEngine::open(kyv::platform::RPC_C_AUTHN_WINNT, nullptr, m_engine), 0u);
        EXPECT_EQ(FilterEngine::transactionBegin(m_engine, 0), 0u);
    }
    ~FilterTransactionHold()
    {
        EXPECT_EQ(FilterEngine::transactionAbort(m_engine), 0u);
        EXPECT_EQ(FilterEngine::close(m_engine), 0u);
    }
    FilterTransactionHold(const FilterTransactionHold&) = delete;
    FilterTransactionHold& operator=(const FilterTransactionHold&) = delete;

private:
    FilterEngine::Handle m_engine = 0;
};

class AgentTunnelBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto bin = SimRootGuard::binary("kyv_agent").parent_path();
        ProgramRun install(SimRootGuard::binary("kyvsim").string(), {"install", bin.string()});
        ASSERT_EQ(install.wait(), 0);
        agent = WinPath::toHost("C:\\Program Files\\KYV Connect\\5.6.19\\kyv_agent.exe").string();
        std::filesystem::create_directories(work);
        ASSERT_EQ(Registry::createKey(kProductKey, Registry::View::Native64), kyv::platform::Win32Error::kSuccess);
        setProductValue("UDID", kUdid);
        setProductValue("apiBearerToken", "eyJhbGciOiJIUzI1NiJ9.agent-tunnel-test.c2lnbmF0dXJl");
        // The agent's log in plain text, for the test to read.
        setProductValue("3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4", "1");
        // The primary interface the tunnel goes over.
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"adapter", "add", "Ethernet", "--type", "6", "--status", "up", "--index", "7",
                                       "--address", "198.18.1.10/24", "--gateway", "198.18.1.1"},
              std::vector<std::string>{"route", "add", "0.0.0.0", "0.0.0.0", "198.18.1.1", "7", "--metric", "25"}}) {
            int status = -1;
            runKyvsim(step, &status);
            ASSERT_EQ(status, 0);
        }
        makeBridgeCertificates();
    }

    // The bridge's CA and its certificate for the UDID, as the back end's
    // connection-certificates document carries them.
    void makeBridgeCertificates()
    {
        const auto dir = work / "certs";
        std::filesystem::create_directories(dir);
        auto openssl = [](const std::string& arguments) {
            ASSERT_EQ(std::system(("openssl " + arguments + " 2>/dev/null").c_str()), 0) << arguments;
        };
        openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=KYV Device CA'"
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
                quoted(dir / "ca.key") + " -out " + quoted(dir / "ca.pem"));
        std::ofstream(dir / "dev.ext") << "subjectAltName=DNS:" << kUdid
                                       << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + kUdid + " -keyout " + quoted(dir / "dev.key") + " -out " + quoted(dir / "dev.csr"));
        openssl("x509 -req -days 2 -in " + quoted(dir / "dev.csr") + " -CA " + quoted(dir / "ca.pem") + " -CAkey " + quoted(dir / "ca.key") + " -set_serial 9 -extfile " + quoted(dir / "dev.ext") + " -out " + quoted(dir / "dev.pem"));
        auto escaped = [&](const char* name) {
            std::string out;
            for (char c : BridgeSecret::readAll(dir / name)) out += c == '\n' ? std::string("\\n") : std::string(1, c);
            return out;
        };
        conCerts = "{\"ca\":\"" + escaped("ca.pem") + "\",\"cert\":\"" + escaped("dev.pem") + "\",\"key\":\"" + escaped("dev.key") + "\"}";
        std::filesystem::remove_all(dir);
    }

    // Runs body with the agent started in a network namespace of its own,
    // its back end beside it, once its bridge serves; 192.0.0.1 answers
    // there unless told otherwise.
    void withAgent(const std::function<void()>& body, bool tunnelAnswers = true)
    {
        withAgentRuns({[&](ProgramRun&) { body(); }}, tunnelAnswers);
    }

    // The same with one agent run after the other in the one namespace, each
    // body given its run (to end it as it likes; a run still going is
    // interrupted after its body).
    void withAgentRuns(const std::vector<std::function<void(ProgramRun&)>>& bodies, bool tunnelAnswers = true)
    {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (!haveProgram("curl") || !haveProgram("ip")) GTEST_SKIP() << "curl and ip are needed";
        const std::string problem = inPrivateNamespaces([&] {
            ASSERT_EQ(std::system("ip link set lo up"), 0);
            if (tunnelAnswers) {
                ASSERT_EQ(std::system("ip addr add 192.0.0.1/32 dev lo"), 0);
            }
            TestBackend backend;
            ASSERT_TRUE(kyv::platform::MachineCertStore::addRoot(backend.caPem()));
            backend.route("POST", "/v1/agent/conCerts", TestBackend::Reply(200, conCerts));
            // An internal agent ("veltoInternal") asks a pair of hosts of its own.
            const std::string fleet = "127.0.0.1:" + std::to_string(backend.port());
            for (const char* name : {"apiServerHostName", "internalApiServerHostName"}) setProductValue(name, backend.host());
            for (const char* name : {"fleetServerHostName", "internalFleetServerHostName"}) setProductValue(name, fleet);
            for (const auto& body : bodies) {
                ProgramRun run(agent, {"standalone"});
                ASSERT_TRUE(run.started());
                waitUntilServing();
                if (!HasFatalFailure()) body(run);
                if (!run.ended()) {
                    run.signal(SIGINT);
                    EXPECT_EQ(run.wait(60s), 0);
                }
                if (HasFatalFailure()) return;
            }
        });
        if (!problem.empty()) GTEST_SKIP() << problem;
    }

    // Waits until the bridge answers its heartbeat on the port "sharedPort"
    // names, trusting the CA unwrapped from "sharedSecret".
    void waitUntilServing()
    {
        const std::string constant = kyv::platform::ProtectedSettings::get("sharedConstant").value_or("");
        ASSERT_FALSE(constant.empty());
        authorization = BridgeSecret::keyHex(kUdid, constant);
        std::ofstream(work / "headers") << "Authorization: " << authorization << "\n";
        std::string unwrapped;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            const std::string stored = productValue("sharedPort");
            const std::string secret = productValue("sharedSecret");
            if (!stored.empty() && !secret.empty()) {
                if (secret != unwrapped) {
                    std::ofstream(work / "bridge-ca.pem")
                        << BridgeSecret::unwrap(work, secret, kUdid, constant);
                    unwrapped = secret;
                }
                port = std::stoi(stored);
                if (call("/heartbeat").status == 200) return;
            }
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the agent's bridge did not start serving";
    }

    // A POST through the bridge with the real curl.
    Reply call(const std::string& path, const std::string& body = {})
    {
        std::ofstream(work / "request", std::ios::binary) << body;
        const std::string authority = kUdid + ":" + std::to_string(port);
        int status = -1;
        const std::string code = shellOutput(
            "curl -s --max-time 120 --cacert " + quoted(work / "bridge-ca.pem") + " --resolve " + authority + ":" + kyv::platform::LoopbackSocket::localHost() + " -H @" + quoted(work / "headers") + " --data-binary @" + quoted(work / "request") + " -o " + quoted(work / "reply") + " -w '%{http_code}' https://" + authority + path,
            &status);
        Reply reply;
        if (status != 0) return reply;
        reply.status = std::stoi(code);
        reply.body = BridgeSecret::readAll(work / "reply");
        std::filesystem::remove(work / "reply");
        return reply;
    }

    // Asks for the status until it is no longer "CONNECTING".
    std::string statusAfterConnecting()
    {
        const auto until = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            std::string status = call("/sase/getconnectstatus").body;
            if (status != "CONNECTING" || std::chrono::steady_clock::now() > until) return status;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Waits until the PowerShell stand-in ran both commands.
    static bool powershellRan(const std::vector<std::string>& commands, size_t times = 1)
    {
        const auto until = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const std::string journal = runKyvsim({"cmd", "journal", "powershell"});
            bool all = true;
            for (const auto& command : commands) {
                size_t seen = 0;
                for (size_t at = journal.find(command); at != std::string::npos; at = journal.find(command, at + 1))
                    ++seen;
                all = all && seen >= times;
            }
            if (all) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    static std::string agentLog()
    {
        return BridgeSecret::readAll(WinPath::toHost("C:\\ProgramData\\KYV Connect\\log\\kyvagentv2.log"));
    }

    // Waits until the agent's log holds the text.
    static bool agentLogShows(const std::string& text)
    {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (agentLog().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The keys of the agent's route store.
    static std::vector<std::string> routeStoreKeys()
    {
        const auto file = WinPath::toHost("C:\\ProgramData\\KYV Connect\\kyvagentv2route.db");
        std::istringstream dump(shellOutput("mdb_dump -n -p -s RoutesManagement " + quoted(file) + " 2>/dev/null"));
        std::vector<std::string> keys;
        std::string line;
        bool data = false, isKey = true;
        while (std::getline(dump, line)) {
            if (line == "HEADER=END") {
                data = true;
            } else if (line == "DATA=END") {
                data = false;
            } else if (data && !line.empty() && line[0] == ' ') {
                if (isKey) keys.push_back(line.substr(1));
                isKey = !isKey;
            }
        }
        return keys;
    }

    SimRootGuard root;
    std::filesystem::path work = root.root() / "bridge-client";
    std::string agent;
    std::string conCerts;
    std::string authorization;
    int port = 0;
};

const std::vector<std::string> kSmbOff = {"Set-SmbClientConfiguration -EnableMultiChannel $false -Force",
                                          "Set-SmbServerConfiguration -EnableMultiChannel $false -Force"};
const std::vector<std::string> kSmbOn = {"Set-SmbClientConfiguration -EnableMultiChannel $true -Force",
                                         "Set-SmbServerConfiguration -EnableMultiChannel $true -Force"};

} // namespace

TEST_F(AgentTunnelBridgeTest, ConnectsReportsAndDisconnectsThroughTheBridge)
{
    withAgent([&] {
        const HostSnapshot before = HostSnapshot::take();
        EXPECT_EQ(call("/sase/getconnectstatus").body, "FAIL");
        // Without a tunnel there is nothing to report, and the internal hook stays closed.
        EXPECT_EQ(call("/sase/getstats").status, 503);
        EXPECT_EQ(call("/wireguardnt/createadapter").status, 404);

        // The second part of the bring-up waits at its filter step while
        // another session writes, so the status is seen while it connects.
        auto hold = std::make_unique<FilterTransactionHold>();
        Reply connect = call("/sase/connect", kDocument);
        EXPECT_EQ(connect.status, 200);
        EXPECT_EQ(connect.body, "SUCCESS");
        EXPECT_EQ(call("/sase/getconnectstatus").body, "CONNECTING");
        hold.reset();
        EXPECT_EQ(statusAfterConnecting(), "SUCCESS");

        EXPECT_NE(runKyvsim({"adapter", "list"}).find("KYVTramvex"), std::string::npos);
        EXPECT_EQ(routeStoreKeys().size(), 2u) << "the primary interface's and the tunnel's routes";
        const std::string filters = runKyvsim({"wfp", "list"});
        for (const char* name : {"KYVTramvex DNS UDPv4 Permit", "KYVTramvex DNS TCPv6 Block"})
            EXPECT_NE(filters.find(name), std::string::npos) << filters;
        EXPECT_TRUE(powershellRan(kSmbOff));
        EXPECT_EQ(runKyvsim({"smb"}), "EnableMultiChannel False\n");

        Reply stats = call("/sase/getstats");
        EXPECT_EQ(stats.status, 200);
        EXPECT_EQ(stats.body, R"({"lastHandshake":0,"rx":0,"tx":0,"ip":"198.18.9.1","port":51820})");

        Reply disconnect = call("/sase/disconnect");
        EXPECT_EQ(disconnect.status, 200);
        EXPECT_EQ(disconnect.body, "SUCCESS");
        EXPECT_EQ(call("/sase/getconnectstatus").body, "FAIL");
        EXPECT_TRUE(powershellRan(kSmbOn));
        expectSame(before, HostSnapshot::take());
        EXPECT_TRUE(routeStoreKeys().empty());

        // A document that does not parse: the bridge's 503, and no tunnel.
        Reply refused = call("/sase/connect", "{\"wireguard\":");
        EXPECT_EQ(refused.status, 503);
        EXPECT_NE(refused.body.find("\"code\":503"), std::string::npos) << refused.body;
        EXPECT_NE(refused.body.find("\"reason\":\"Internal Error\""), std::string::npos) << refused.body;
        EXPECT_EQ(call("/sase/getconnectstatus").body, "FAIL");
        expectSame(before, HostSnapshot::take());
        // The error itself goes to the agent's log.
        EXPECT_TRUE(agentLogShows("saseHandler: failed to execute SASE operation: SASEConnect: failed to handle API"));

        // The core's own bridge client, trusting what the agent published.
        VTCurl core;
        core.setUDID(kUdid);
        BridgeTrust trust;
        ASSERT_TRUE(trust.refresh(core));
        uint32_t status = 0;
        EXPECT_EQ(core.getKyvAgentV2Response(kUdid, port, "sase/connect", kDocument, false, status), "SUCCESS");
        EXPECT_EQ(status, 200u);
        EXPECT_EQ(statusAfterConnecting(), "SUCCESS");
        EXPECT_EQ(core.getKyvAgentV2Response(kUdid, port, "sase/getconnectstatus", "", false, status), "SUCCESS");
        EXPECT_EQ(core.getKyvAgentV2Response(kUdid, port, "sase/disconnect", "", false, status), "SUCCESS");
        EXPECT_EQ(status, 200u);
        EXPECT_TRUE(powershellRan(kSmbOn, 2));
        expectSame(before, HostSnapshot::take());
        // Neither the connect body's private key nor the bridge's authorization reaches the log.
        EXPECT_TRUE(agentLogShows("saseHandler: /sase/disconnect:"));
        const std::string log = agentLog();
        EXPECT_EQ(log.find(kPrivateKey), std::string::npos);
        EXPECT_EQ(log.find(authorization), std::string::npos);
    });
}

TEST_F(AgentTunnelBridgeTest, TheInternalHookCreatesAndRemovesTheAdapter)
{
    setProductValue("veltoInternal", "1");
    withAgent([&] {
        const HostSnapshot before = HostSnapshot::take();
        Reply hook = call("/wireguardnt/createadapter");
        EXPECT_EQ(hook.status, 200);
        EXPECT_EQ(hook.body.rfind("{\"test_hook_err\":null,\"time\":\"", 0), 0u) << hook.body;
        expectSame(before, HostSnapshot::take());
        EXPECT_EQ(call("/sase/getconnectstatus").body, "FAIL");
    });
}

TEST_F(AgentTunnelBridgeTest, ATunnelThatCarriesNothingIsUndone)
{
    withAgent(
        [&] {
            const HostSnapshot before = HostSnapshot::take();
            Reply connect = call("/sase/connect", kDocument);
            EXPECT_EQ(connect.status, 503);
            EXPECT_EQ(call("/sase/getconnectstatus").body, "FAIL");
            EXPECT_TRUE(agentLogShows("ConnectPart1: failed ping check"));
            expectSame(before, HostSnapshot::take());
            EXPECT_TRUE(routeStoreKeys().empty());
        },
        false);
}

// The agent killed while its tunnel is up on a real wireguard-go device: the
// device ends with it, and the next run's bring-up removes what the killed
// run left (adapter, device entry, interface) and connects again.
TEST_F(AgentTunnelBridgeTest, AnAgentKilledWhileConnectedConnectsAgainInItsNextRun)
{
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
    if (!haveProgram("wireguard-go")) GTEST_SKIP() << "wireguard-go is not installed";
    int status = -1;
    runKyvsim({"wireguard", "backed", "1"}, &status);
    ASSERT_EQ(status, 0);
    withAgentRuns({[&](ProgramRun& run) {
                       Reply connect = call("/sase/connect", kDocument);
                       EXPECT_EQ(connect.body, "SUCCESS");
                       EXPECT_EQ(statusAfterConnecting(), "SUCCESS");
                       EXPECT_EQ(std::system("ip link show KYVTramvex >/dev/null 2>&1"), 0);
                       run.signal(SIGKILL);
                       EXPECT_EQ(run.wait(60s), 128 + SIGKILL);
                       // The death signal reaches the device a moment after its owner died.
                       const auto until = std::chrono::steady_clock::now() + 30s;
                       while (std::system("ip link show KYVTramvex >/dev/null 2>&1") == 0 &&
                              std::chrono::steady_clock::now() < until)
                           std::this_thread::sleep_for(20ms);
                       EXPECT_NE(std::system("ip link show KYVTramvex >/dev/null 2>&1"), 0) << "wireguard-go ended with the agent";
                       EXPECT_NE(runKyvsim({"wireguard", "list"}).find("orphaned"), std::string::npos);
                   },
                   [&](ProgramRun&) {
                       Reply connect = call("/sase/connect", kDocument);
                       EXPECT_EQ(connect.body, "SUCCESS");
                       EXPECT_EQ(statusAfterConnecting(), "SUCCESS");
                       EXPECT_TRUE(agentLogShows("removeStaleAdapter: stale adapter removed"));
                       const std::string adapters = runKyvsim({"wireguard", "list"});
                       EXPECT_EQ(adapters.find("orphaned"), std::string::npos) << adapters;
                       EXPECT_EQ(std::count(adapters.begin(), adapters.end(), '\n'), 1) << adapters;
                       EXPECT_EQ(std::system("ip link show KYVTramvex >/dev/null 2>&1"), 0);
                       Reply disconnect = call("/sase/disconnect");
                       EXPECT_EQ(disconnect.body, "SUCCESS");
                       EXPECT_EQ(runKyvsim({"wireguard", "list"}), "");
                       // The answer comes once the device is told to end; its link goes with its end.
                       const auto until = std::chrono::steady_clock::now() + 30s;
                       while (std::system("ip link show KYVTramvex >/dev/null 2>&1") == 0 &&
                              std::chrono::steady_clock::now() < until)
                           std::this_thread::sleep_for(20ms);
                       EXPECT_NE(std::system("ip link show KYVTramvex >/dev/null 2>&1"), 0);
                   }});
}
