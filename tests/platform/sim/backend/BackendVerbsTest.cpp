/*
 * Runs the back end as a separate server process through kyvsim, sends it requests with curl and
 * checks what is left in the root afterwards. BackendRun::start reads address, port and pid from
 * the record file; curl needs the first two, and the pid lets a test kill the server or check that
 * it ended. Changes made while it runs, such as a gateway file, an enrolment, a held route or
 * newly laid routes, must show in the next replies. The tests use real processes and sockets and
 * are skipped without root rights.
 */
#include "BackendRun.h"

#include "platform/host/SimRoot.h"
#include "platform/sim/gateway/GatewayOpenVpn.h"
#include "platform/sockets/HostsFile.h"
#include "support/SimRootGuard.h"

#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using kyv::platform::GatewayOpenVpn;
using kyv::platform::HostsFile;
using kyv::platform::MachineCertStore;
using kyv::platform::SimBackend;
using kyv::platform::SimRoot;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Gone, or ended and waiting for its parent (this test program may be the
// subreaper that inherits it).
bool running(int pid)
{
    // The process name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the last one is searched for. The state letter follows after a space: in "12 (kyvsim) S
    // 1" the parenthesis is at 10 and the state at 12. For a process that is gone the file cannot
    // be read, the text is empty and the answer is false.
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class BackendVerbs : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the bodies need not ask for the rights
    // again.
    void SetUp() override
    {
        if (!BackendRun::canListenOn443())
            GTEST_SKIP() << "the back end listens on port 443, which needs root";
    }

    // Nothing of a back end is left in the root.
    void expectNothingLeft(int pid) const
    {
        // Covers the traces of a back end one by one: record, folder, hosts file lines, ROOT
        // certificates and the process. Pass 0 as pid when no server came up, which leaves out the
        // process check.
        EXPECT_FALSE(std::filesystem::exists(SimBackend::recordFile()));
        EXPECT_FALSE(std::filesystem::exists(SimBackend::folder()));
        EXPECT_THAT(readText(HostsFile::path()), Not(HasSubstr("kyvsim backend")));
        std::vector<MachineCertStore::Certificate> roots;
        EXPECT_EQ(MachineCertStore::list("ROOT", roots), 0u);
        EXPECT_TRUE(roots.empty());
        if (pid > 0) {
            EXPECT_FALSE(running(pid)) << "the server process still runs";
        }
    }

    void writeFile(const std::filesystem::path& path, const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }

    // Declared before `backend` so that it is destroyed after it: the stop in BackendRun's
    // destructor still needs the root.
    SimRootGuard sim;
    BackendRun backend;
};

TEST_F(BackendVerbs, StartsServesTheTenantLogsTheRequestsAndStopsLeavingNothing)
{
    ASSERT_EQ(backend.start(), 0) << backend.output();
    EXPECT_THAT(backend.output(), HasSubstr("listening on " + backend.address + " 443"));
    EXPECT_EQ(backend.address, SimRoot::loopbackAddress());
    EXPECT_EQ(backend.port, 443);
    EXPECT_THAT(backend.address, StartsWith("127."));
    EXPECT_EQ(HostsFile::lookup(KYV_DEFAULT_API_HOST), backend.address);
    EXPECT_EQ(HostsFile::lookup(KYV_DEFAULT_FLEET_HOST), backend.address);

    // A second start while it runs is refused and changes nothing.
    EXPECT_EQ(backend.start(), 1);
    EXPECT_TRUE(std::filesystem::exists(SimBackend::recordFile()));

    const std::string home = backend.curl("GET", "/v2/agent/home", "KYVAgent/5.6.19");
    EXPECT_THAT(home, HasSubstr(R"("vpnModes":["tramvex"])"));
    EXPECT_THAT(home, HasSubstr("\n200"));
    EXPECT_THAT(backend.curl("GET", "/v1/agent/identity"), HasSubstr(R"("vpn_logout":false)"));
    EXPECT_THAT(backend.curl("GET", "/v1/agent/subscription"), HasSubstr(R"("sase":true)"));
    // This goes to the fleet host, so one server and its certificate have to serve both names. The
    // query carries a deploy key, which the request log below must not repeat.
    const std::string enrolled = backend.curl("POST", "/v1/agent/deploy?deploy_key=secret-key-1", "KYVCore/5.6.19", KYV_DEFAULT_FLEET_HOST);
    // The pattern is that of a version 4 UUID: the third group begins with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_THAT(enrolled, ::testing::ContainsRegex(R"(\{"UDID":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\})"));
    EXPECT_THAT(backend.curl("GET", "/v1/agent/unknown"), HasSubstr("\n404"));

    int status = -1;
    const std::string log = runKyvsim({"backend", "requests"}, &status);
    EXPECT_EQ(status, 0);
    // One line a request, in the order they came: method, path without its query, user agent and
    // status. The 404 is logged too, and the refused second start has not emptied the log.
    EXPECT_EQ(log, "GET\t/v2/agent/home\tKYVAgent/5.6.19\t200\n"
                   "GET\t/v1/agent/identity\tbackend-test/1\t200\n"
                   "GET\t/v1/agent/subscription\tbackend-test/1\t200\n"
                   "POST\t/v1/agent/deploy\tKYVCore/5.6.19\t200\n"
                   "GET\t/v1/agent/unknown\tbackend-test/1\t404\n");

    EXPECT_EQ(backend.stop(), 0);
    // The pid was read at the start and stays in `backend` after the stop, so it can still be
    // checked.
    expectNothingLeft(backend.pid);
    EXPECT_THAT(backend.curl("GET", "/v2/agent/home"), Not(HasSubstr("\n200")));
    // The log goes with the back end, so asking for it afterwards is refused rather than answered
    // with an empty list.
    runKyvsim({"backend", "requests"}, &status);
    EXPECT_EQ(status, 1);
    // Stopping what is not running is no error.
    EXPECT_EQ(backend.stop(), 0);
}

TEST_F(BackendVerbs, KeepsTheHostsFilesOtherLinesAndCleansUpAfterAKilledServer)
{
    std::filesystem::create_directories(HostsFile::path().parent_path());
    // Written before the start, with CRLF line ends and a comment, so that a rewrite which changed
    // line ends or dropped lines would show in the last check.
    writeFile(HostsFile::path(), "# the machine's own\r\n198.18.5.5 intranet.example.invalid\r\n");
    ASSERT_EQ(backend.start(), 0) << backend.output();
    // SIGKILL cannot be caught, so the server gets no chance to clean up after itself.
    ASSERT_EQ(::kill(backend.pid, SIGKILL), 0);
    // A killed server leaves its things; the next start clears them first.
    ASSERT_EQ(backend.start(), 0) << backend.output();
    EXPECT_THAT(backend.curl("GET", "/v1/agent/polltimes"), HasSubstr("\n200"));
    EXPECT_EQ(backend.stop(), 0);
    // This is the pid of the second server, as the second start overwrote the killed one's.
    expectNothingLeft(backend.pid);
    EXPECT_EQ(readText(HostsFile::path()), "# the machine's own\r\n198.18.5.5 intranet.example.invalid\r\n");
}

TEST_F(BackendVerbs, ATenantFileReplacesTheTenant)
{
    const auto tenant = sim.root() / "tenant.json";
    writeFile(tenant, R"({"hosts": ["api.acme.invalid"], "routes": [
        {"method": "GET", "path": "/v2/agent/home", "body": {"assets": {"name": "Acme"}, "vpnModes": ["ovpn"]},
         "headers": {"X-Tenant": "acme"}},
        {"method": "GET", "path": "/v1/agent/identity", "status": 401, "body": "who are you"}]})");
    ASSERT_EQ(backend.start({"--tenant", tenant.string()}), 0) << backend.output();
    EXPECT_EQ(HostsFile::lookup("api.acme.invalid"), backend.address);
    // The hosts of the file take the place of the built-in ones, so the default name must not lead
    // to this server.
    EXPECT_FALSE(HostsFile::lookup(KYV_DEFAULT_API_HOST));

    // The document's text comes first, without spaces between its members, then the line with the
    // status that curl appends.
    EXPECT_EQ(backend.curl("GET", "/v2/agent/home", "t", "api.acme.invalid"), "{\"assets\":{\"name\":\"Acme\"},\"vpnModes\":[\"ovpn\"]}\n200");
    EXPECT_EQ(backend.curl("GET", "/v1/agent/identity", "t", "api.acme.invalid"), "who are you\n401");
    // A route the built-in tenant has and the file has not: a tenant file is no addition to the
    // built-in routes.
    EXPECT_THAT(backend.curl("GET", "/v1/agent/subscription", "t", "api.acme.invalid"), HasSubstr("\n404"));
    // The certificate names the tenant's host, not the built-in one.
    EXPECT_THAT(backend.curl("GET", "/v2/agent/home"), Not(HasSubstr("\n200")));
}

TEST_F(BackendVerbs, AMalformedTenantFileStartsNothing)
{
    const auto tenant = sim.root() / "tenant.json";
    // Text that is no JSON, a route without a path, and a status out of range.
    for (const std::string& text : {std::string("{"), std::string(R"({"routes": [{"method": "GET"}]})"),
                                    std::string(R"({"routes": [{"method": "GET", "path": "/x", "status": 1000}]})")}) {
        writeFile(tenant, text);
        int status = -1;
        runKyvsim({"backend", "start", "--tenant", tenant.string()}, &status);
        // Exit code 1, not 2: the command line is right and the file it names is not.
        EXPECT_EQ(status, 1) << text;
        expectNothingLeft(0);
    }
}

TEST_F(BackendVerbs, GatewayValuesComeFromTheGatewayFileAndTheirAbsenceIsSaid)
{
    ASSERT_EQ(backend.start(), 0) << backend.output();
    const std::string absent = backend.curl("POST", "/v1/agent/wireguardfile");
    EXPECT_THAT(absent, HasSubstr("no gateway"));
    EXPECT_THAT(absent, HasSubstr("\n503"));
    EXPECT_THAT(absent, Not(HasSubstr("[Interface]")));
    // The OpenVPN document needs the gateway file as well, even though it can do without the
    // gateway's openvpn server, as shown further down.
    EXPECT_THAT(backend.curl("POST", "/v3/agent/ovpnfile"), HasSubstr("\n503"));

    // Written after the start: each request reads it.
    writeFile(SimBackend::gatewayFile(), R"({"endpoint": "198.18.99.2:51820", "gatewayPublicKey": "R2F0ZXdheUtleQ+/=",
        "clientPrivateKey": "Q2xpZW50S2V5", "clientPublicKey": "Q2xpZW50UHVi", "clientAddress": "192.0.0.2",
        "tunnelAddress": "192.0.0.1"})");
    const std::string document = backend.curl("POST", "/v1/agent/wireguardfile");
    EXPECT_THAT(document, HasSubstr("\n200"));
    // The last line is the status added by curl. It is cut off at the last line break, so that
    // just the JSON document is parsed.
    json_object* parsed = json_tokener_parse(document.substr(0, document.rfind('\n')).c_str());
    ASSERT_NE(parsed, nullptr) << document;
    json_object* member = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(parsed, "wireguard", &member));
    // Copied into a string, because the text belongs to `parsed` and goes when that is released.
    const std::string configuration = json_object_get_string(member);
    EXPECT_THAT(configuration, HasSubstr("PrivateKey = Q2xpZW50S2V5\n"));
    EXPECT_THAT(configuration, HasSubstr("Address = 192.0.0.2\n"));
    EXPECT_THAT(configuration, HasSubstr("PublicKey = R2F0ZXdheUtleQ+/=\n"));
    EXPECT_THAT(configuration, HasSubstr("Endpoint = 198.18.99.2:51820\n"));
    // The tunnel address from the gateway file comes back as a network of one host, hence the /32.
    EXPECT_THAT(configuration, HasSubstr("AllowedIPs = 192.0.0.1/32\n"));
    ASSERT_TRUE(json_object_object_get_ex(parsed, "connection", &member));
    EXPECT_STREQ(json_object_to_json_string_ext(member, JSON_C_TO_STRING_PLAIN), R"({"connect":["198.18.99.2"],"test":[]})");
    ASSERT_TRUE(json_object_object_get_ex(parsed, "ports", &member));
    EXPECT_STREQ(json_object_to_json_string_ext(member, JSON_C_TO_STRING_PLAIN), R"(["51820"])");
    json_object_put(parsed);
    // Without the gateway's openvpn server the OpenVPN document still names
    // the gateway, where nothing answers on its port, with a CA that signs
    // no server and a password of the back end's own, the same each time.
    const auto openvpnDocument = [&] {
        const std::string reply = backend.curl("POST", "/v3/agent/ovpnfile");
        EXPECT_THAT(reply, HasSubstr("\n200"));
        std::map<std::string, std::string> members;
        json_object* document = json_tokener_parse(reply.substr(0, reply.rfind('\n')).c_str());
        EXPECT_NE(document, nullptr) << reply;
        for (const char* name : {"ovpn", "username", "password"}) {
            json_object* value = nullptr;
            // Copies the text into the map before the document is released. A member that is
            // absent has no entry, so reading it later gives an empty string and the checks fail
            // on that.
            if (document && json_object_object_get_ex(document, name, &value))
                members[name] = json_object_get_string(value);
        }
        json_object_put(document);
        return members;
    };
    auto serverless = openvpnDocument();
    EXPECT_THAT(serverless["ovpn"], HasSubstr("remote 198.18.99.2 1194\n"));
    EXPECT_THAT(serverless["ovpn"], ::testing::ContainsRegex("<ca>\n-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE-----\n</ca>\n"));
    EXPECT_EQ(serverless["username"], GatewayOpenVpn::kUser);
    EXPECT_THAT(serverless["password"], ::testing::MatchesRegex("[0-9a-f]{32}"));
    // A second request gives the same three members. A password or CA made anew for each request
    // would fail here.
    EXPECT_EQ(openvpnDocument(), serverless);
    // Opening a stream for writing does not create folders, so without this the file below would
    // silently not be written.
    std::filesystem::create_directories(GatewayOpenVpn::folder());
    writeFile(GatewayOpenVpn::file(), R"({"ca": "-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n",
        "user": "kyv-run", "password": "cGFzcw\"quoted"})");
    const std::string profile = backend.curl("POST", "/v3/agent/ovpnfile");
    EXPECT_THAT(profile, HasSubstr("\n200"));
    parsed = json_tokener_parse(profile.substr(0, profile.rfind('\n')).c_str());
    ASSERT_NE(parsed, nullptr) << profile;
    ASSERT_TRUE(json_object_object_get_ex(parsed, "ovpn", &member));
    EXPECT_THAT(json_object_get_string(member),
                HasSubstr("remote 198.18.99.2 1194\n"
                          "nobind\nremote-cert-tls server\nverb 3\n<ca>\n-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n</ca>\n"));
    ASSERT_TRUE(json_object_object_get_ex(parsed, "username", &member));
    EXPECT_STREQ(json_object_get_string(member), "kyv-run");
    ASSERT_TRUE(json_object_object_get_ex(parsed, "password", &member));
    // The quote in the password was escaped in the reply and comes back intact after parsing.
    EXPECT_STREQ(json_object_get_string(member), "cGFzcw\"quoted");
    json_object_put(parsed);

    // Only the gateway file is the gateway's: the back end's stop leaves it.
    EXPECT_EQ(backend.stop(), 0);
    EXPECT_TRUE(std::filesystem::exists(SimBackend::gatewayFile()));
}

TEST_F(BackendVerbs, AHeldRouteAnswersOnceLetGoAndOnlyItWaits)
{
    // Wrong forms: no path, a path without its leading slash, and a path with a query. They give
    // exit code 2 even though no back end runs, so the form is checked first.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"backend", "hold", "GET"}, {"backend", "hold", "GET", "v2/agent/home"}, {"backend", "release", "GET", "/v2/agent/home?x=1"}}) {
        int status = -1;
        runKyvsim(args, &status);
        EXPECT_EQ(status, 2) << args.back();
    }
    int status = -1;
    runKyvsim({"backend", "hold", "GET", "/v2/agent/home"}, &status);
    EXPECT_EQ(status, 1) << "no back end runs";

    ASSERT_EQ(backend.start(), 0) << backend.output();
    EXPECT_EQ(runKyvsim({"backend", "hold", "GET", "/v2/agent/home"}, &status), "backend holds GET /v2/agent/home\n");
    EXPECT_EQ(status, 0);
    // A request that gives up while held gets no answer; the other routes answer.
    EXPECT_THAT(backend.curl("GET", "/v2/agent/home", "held/1", KYV_DEFAULT_API_HOST, 1), HasSubstr("\n000"));
    EXPECT_THAT(backend.curl("GET", "/v1/agent/identity"), HasSubstr("\n200"));
    std::string waited;
    // The request may reach the server before or after the release below; it is answered in both
    // cases, so the test needs no waiting time. `waited` belongs to the thread until the join.
    std::thread waiting([&] { waited = backend.curl("GET", "/v2/agent/home", "held/2"); });
    // Until the join, checks must not return early: an ASSERT that failed here would destroy a
    // running std::thread, which ends the whole program.
    EXPECT_EQ(runKyvsim({"backend", "release", "GET", "/v2/agent/home"}, &status), "backend answers GET /v2/agent/home\n");
    EXPECT_EQ(status, 0);
    waiting.join();
    EXPECT_THAT(waited, HasSubstr(R"("vpnModes":["tramvex"])"));
    EXPECT_THAT(waited, HasSubstr("\n200"));
    // The release lasts: a later request to the route is answered without another one.
    EXPECT_THAT(backend.curl("GET", "/v2/agent/home"), HasSubstr("\n200"));
    // A back end that ends lets its held requests go unanswered.
    runKyvsim({"backend", "hold", "GET", "/v2/agent/home"}, &status);
    // Whether this request is held when the server ends or comes too late to connect, it must not
    // get a 200.
    std::thread ended([&] { waited = backend.curl("GET", "/v2/agent/home", "held/3"); });
    EXPECT_EQ(backend.stop(), 0);
    ended.join();
    EXPECT_THAT(waited, Not(HasSubstr("\n200")));
    expectNothingLeft(backend.pid);
}

TEST_F(BackendVerbs, ConnectionCertificatesCertifyTheEnrolledDevice)
{
    ASSERT_EQ(backend.start(), 0) << backend.output();
    EXPECT_THAT(backend.curl("POST", "/v1/agent/conCerts"), HasSubstr("not enrolled"));

    const std::string udid = "3f2a9c1e-7b44-4d0a-9e21-5c8d6f0b1a27";
    // The server already runs, so the device's UDID has to be read from the registry at the time
    // of the request.
    runKyvsim({"reg", "set", "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect", "UDID", udid});
    const std::string reply = backend.curl("POST", "/v1/agent/conCerts");
    ASSERT_THAT(reply, HasSubstr("\n200"));
    json_object* parsed = json_tokener_parse(reply.substr(0, reply.rfind('\n')).c_str());
    ASSERT_NE(parsed, nullptr);
    const auto dir = sim.root();
    for (const char* name : {"ca", "cert", "key"}) {
        json_object* member = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(parsed, name, &member)) << name;
        // openssl reads its input from files, so each member is stored as a PEM file of its own
        // name.
        writeFile(dir / (std::string(name) + ".pem"), json_object_get_string(member));
    }
    json_object_put(parsed);
    const auto file = [&](const char* name) { return "'" + (dir / (std::string(name) + ".pem")).string() + "'"; };
    // openssl checks the chain and the device's name; the key is the certificate's.
    int status = -1;
    // Besides the chain, -verify_hostname requires the certificate to carry the UDID as a host
    // name.
    shellOutput("openssl verify -CAfile " + file("ca") + " -verify_hostname " + udid + " " + file("cert") + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    const std::string fromCert = shellOutput("openssl x509 -noout -pubkey -in " + file("cert"));
    const std::string fromKey = shellOutput("openssl pkey -pubout -in " + file("key"));
    // If openssl failed on both files, two empty outputs would compare equal, so one must be shown
    // to hold something.
    EXPECT_FALSE(fromCert.empty());
    EXPECT_EQ(fromCert, fromKey);
    // The counter-check: with another name the same verification has to fail, which shows that the
    // name is really compared.
    shellOutput("openssl verify -CAfile " + file("ca") + " -verify_hostname other-device " + file("cert") + " >/dev/null 2>&1", &status);
    EXPECT_NE(status, 0);
}

TEST_F(BackendVerbs, RoutesAddFilesAndOtherLoopbackAddresses)
{
    // Both files lie in the same folder, since the route names "offer.json" without a path and it
    // is looked for beside the routes file.
    const auto routes = sim.root() / "routes.json";
    const auto served = sim.root() / "offer.json";
    writeFile(routes, R"({"routes": [{"method": "GET", "path": "/v2/agent/version/5.6.19/exe", "file": "offer.json"},
        {"method": "GET", "path": "/v1/agent/subscription", "body": {"sase": false}}]})");
    writeFile(served, "first offer");
    // Another loopback address than the root's own, and a free port: roots
    // side by side never share them.
    std::string other = SimRoot::loopbackAddress();
    other = other.substr(0, other.rfind('.') + 1) + (other.ends_with(".7") ? "8" : "7");
    // With port 0 the system picks a free port. The record holds the one really in use, and that
    // is what `backend.port` gives to curl.
    ASSERT_EQ(backend.start({"--routes", routes.string(), "--address", other, "--port", "0"}), 0) << backend.output();
    EXPECT_EQ(backend.address, other);
    EXPECT_GT(backend.port, 0);
    EXPECT_NE(backend.port, 443);
    EXPECT_EQ(HostsFile::lookup(KYV_DEFAULT_API_HOST), other);

    EXPECT_EQ(backend.curl("GET", "/v2/agent/version/5.6.19/exe"), "first offer\n200");
    // The file is read at each request, so the new text is served without a restart.
    writeFile(served, "second offer");
    EXPECT_EQ(backend.curl("GET", "/v2/agent/version/5.6.19/exe"), "second offer\n200");
    std::filesystem::remove(served);
    // A file that is gone spoils its own route alone: the reply is a 500 that says so, and the
    // server goes on.
    EXPECT_THAT(backend.curl("GET", "/v2/agent/version/5.6.19/exe"), HasSubstr("cannot read"));
    EXPECT_THAT(backend.curl("GET", "/v2/agent/version/5.6.19/exe"), HasSubstr("\n500"));
    // Over the tenant's routes: one replaced, the others kept.
    EXPECT_THAT(backend.curl("GET", "/v1/agent/subscription"), HasSubstr(R"({"sase":false})"));
    EXPECT_THAT(backend.curl("GET", "/v2/agent/home"), HasSubstr(R"("vpnModes")"));
}

TEST_F(BackendVerbs, RoutesAreLaidOverARunningServer)
{
    const auto routes = sim.root() / "routes.json";
    writeFile(routes, R"({"routes": [{"method": "GET", "path": "/v2/agent/version/5.6.19/exe", "body": {"version": "5.6.20"}},
        {"method": "GET", "path": "/v1/agent/subscription", "status": 404, "body": "gone"}]})");
    int status = -1;
    // None runs yet.
    EXPECT_EQ(runKyvsim({"backend", "routes", routes.string()}, &status), "");
    EXPECT_EQ(status, 1);

    ASSERT_EQ(backend.start(), 0) << backend.output();
    // Shows that the built-in tenant lacks this route, so the 200 below can come just from the
    // laid file.
    EXPECT_THAT(backend.curl("GET", "/v2/agent/version/5.6.19/exe"), HasSubstr("\n404"));
    // This goes to the server that is already listening, unlike --routes, which is given at the
    // start.
    EXPECT_THAT(runKyvsim({"backend", "routes", routes.string()}, &status), HasSubstr("routes laid"));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(backend.curl("GET", "/v2/agent/version/5.6.19/exe"), "{\"version\":\"5.6.20\"}\n200");
    EXPECT_EQ(backend.curl("GET", "/v1/agent/subscription"), "gone\n404");
    EXPECT_THAT(backend.curl("GET", "/v2/agent/home"), HasSubstr(R"("vpnModes")"));

    // A malformed file changes nothing; the server serves on.
    writeFile(routes, R"({"routes": [{"method": "GET"}]})");
    EXPECT_EQ(runKyvsim({"backend", "routes", routes.string()}, &status), "");
    EXPECT_EQ(status, 1);
    // The route laid earlier still answers, so a refused file neither removes it nor brings the
    // tenant's own route back.
    EXPECT_EQ(backend.curl("GET", "/v1/agent/subscription"), "gone\n404");
    // Laid again, the new route replaces the one laid before.
    writeFile(routes, R"({"routes": [{"method": "GET", "path": "/v1/agent/subscription", "body": {"sase": false}}]})");
    EXPECT_THAT(runKyvsim({"backend", "routes", routes.string()}, &status), HasSubstr("routes laid"));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(backend.curl("GET", "/v1/agent/subscription"), "{\"sase\":false}\n200");
    EXPECT_EQ(backend.stop(), 0);
    expectNothingLeft(backend.pid);
}

TEST_F(BackendVerbs, ANonLoopbackAddressIsRefusedAndLeavesNothing)
{
    // Two of these are refused though they mean the local machine: "::1" is no IPv4 address, and
    // "localhost" is a name, not an address.
    for (const char* address : {"198.18.0.1", "10.1.2.3", "0.0.0.0", "::1", "localhost"}) {
        EXPECT_EQ(backend.start({"--address", address}), 1) << address;
        expectNothingLeft(0);
        // Stronger than having no lines of its own in it: the hosts file must not even have been
        // created.
        EXPECT_FALSE(std::filesystem::exists(HostsFile::path()));
    }
    // A usage error is not a start either.
    EXPECT_EQ(backend.start({"--port", "70000"}), 2);
    EXPECT_EQ(backend.start({"--colour"}), 2);
    expectNothingLeft(0);
}

} // namespace
