/*
 * Checks the tenant as data, without a server or a socket: its hosts and routes, and the reply
 * made from a route. BackendTenant::reply takes a route and a function that looks up placeholder
 * values, so the tests decide which values exist and see what a missing one does. The built-in
 * tenant is held against the addresses the core and the agent call, while tenants written by the
 * tests go through a file in a temporary folder, as fromFile reads them from disk.
 */
#include "platform/sim/backend/BackendTenant.h"

#include "corelib/KYVConstants.h"

#include <gmock/gmock.h>
#include <json-c/json.h>

#include <filesystem>
#include <fstream>
#include <map>

using kyv::platform::BackendTenant;
using ::testing::HasSubstr;

namespace {

// The pointer leads into the tenant's own route list, so the tenant must outlive it, and routes
// must not be added while it is held. Method and path both have to match exactly; nullptr means
// there is no such route.
const BackendTenant::Route* find(const BackendTenant& tenant, const std::string& method, const std::string& path)
{
    for (const auto& route : tenant.routes())
        if (route.method == method && route.path == path)
            return &route;
    return nullptr;
}

// The map is captured by copy, so the returned function stays usable after the argument is gone.
// For an unknown name it gives no value and puts the reason into `missing`, which the reply then
// quotes.
BackendTenant::Values valuesFrom(std::map<std::string, std::string> known)
{
    return [known](const std::string& name, std::string& missing) -> std::optional<std::string> {
        if (auto found = known.find(name); found != known.end())
            return found->second;
        missing = "not in this test";
        return std::nullopt;
    };
}

class TenantFile : public ::testing::Test {
protected:
    BackendTenant load(const std::string& text)
    {
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // fromFile opens it.
        std::ofstream(file, std::ios::binary) << text;
        return BackendTenant::fromFile(file);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // mkdtemp overwrites the six X's in `pattern` and returns a pointer into it, so the path is
    // copied out before the string goes away. `dir` is declared before `file` because members are
    // initialised in that order and `file` is built from it.
    std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kyv-tenant-XXXXXX").string();
        return std::filesystem::path(mkdtemp(pattern.data()));
    }();
    std::filesystem::path file = dir / "tenant.json";
};

} // namespace

// Each HTTPS address the core calls has its route, but the websocket key:
// the local back end has no notification websocket.
TEST(BuiltInTenant, AnswersEveryRouteTheCoreCalls)
{
    const BackendTenant tenant = BackendTenant::builtIn();
    for (const char* urlTemplate : KYVConstants::kAllUrls) {
        std::string path = std::string(urlTemplate);
        if (!path.starts_with("https://%s/") || path == KYVConstants::kWebsocketKeyUrl)
            continue;
        path = path.substr(std::string("https://%s").size());
        // An address that ends with a slash has a value appended by its caller; "1" plays that
        // value, giving "/v1/x/1".
        if (path.ends_with("/"))
            path += "1";
        bool routed = false;
        // The URL list carries no methods, so the path alone is compared here.
        for (const auto& route : tenant.routes())
            routed = routed || route.path == path;
        EXPECT_TRUE(routed) << path;
    }
    // The agent's own calls (its fleet configuration aside).
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v2/agent/home"}, {"POST", "/v1/agent/conCerts"}, {"POST", "/v1/agent/wireguardfile"}, {"POST", "/v3/agent/ovpnfile"}, {"POST", "/v2/agent/lzt"}, {"POST", "/v1/agent/tunnelWFP"}, {"GET", "/v1/agent/servername"}, {"GET", "/v1/agent/polltimes"}, {"PUT", "/v2/agent/logs"}})
        EXPECT_NE(find(tenant, method, path), nullptr) << method << " " << path;
    EXPECT_EQ(tenant.hosts().front(), KYV_DEFAULT_API_HOST);
}

TEST(BuiltInTenant, DocumentsCarryTheValuesTheMainJobNeeds)
{
    const BackendTenant tenant = BackendTenant::builtIn();
    // The bridge CA holds a quote and line breaks on purpose: put into JSON unescaped, they would
    // make the certificate document below unparsable.
    const auto values = valuesFrom({{"gatewayEndpoint", "198.18.99.2:51820"}, {"gatewayAddress", "198.18.99.2"}, {"gatewayPort", "51820"}, {"gatewayPublicKey", "R2F0ZQ=="}, {"clientPrivateKey", "Q2xp"}, {"clientAddress", "192.0.0.2"}, {"tunnelAddress", "192.0.0.1"}, {"bridgeCa", "-----BEGIN CERTIFICATE-----\nCA\"x\n"}, {"bridgeCert", "C"}, {"bridgeKey", "K"}, {"enrolledUdid", "u-1"}});
    const auto body = [&](const std::string& method, const std::string& path) {
        const BackendTenant::Route* route = find(tenant, method, path);
        EXPECT_NE(route, nullptr) << path;
        // An absent route is reported above and yields an empty body, so the checks that follow
        // fail without following a null pointer.
        return route ? BackendTenant::reply(*route, values).body : std::string();
    };
    EXPECT_THAT(body("GET", "/v2/agent/home"), HasSubstr(R"("vpnModes":["tramvex"])"));
    EXPECT_THAT(body("GET", "/v1/agent/identity"), HasSubstr(R"("vpn_logout":false)"));
    EXPECT_THAT(body("GET", "/v1/agent/subscription"), HasSubstr(R"("sase":true)"));
    EXPECT_EQ(body("POST", "/v1/agent/deploy"), R"({"UDID":"u-1"})");

    // Filled inside JSON strings, escaped as JSON.
    json_object* certificates = json_tokener_parse(body("POST", "/v1/agent/conCerts").c_str());
    ASSERT_NE(certificates, nullptr);
    json_object* ca = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(certificates, "ca", &ca));
    EXPECT_STREQ(json_object_get_string(ca), "-----BEGIN CERTIFICATE-----\nCA\"x\n");
    json_object_put(certificates);

    EXPECT_THAT(body("POST", "/v1/agent/wireguardfile"), HasSubstr(R"("connection":{"connect":["198.18.99.2"],"test":[]})"));
    const BackendTenant::Route* wireguard = find(tenant, "POST", "/v1/agent/wireguardfile");
    ASSERT_NE(wireguard, nullptr);
    // With no values at all, the reply turns into a 503 whose body names a placeholder it could
    // not fill and the reason from valuesFrom.
    const auto withoutGateway = BackendTenant::reply(*wireguard, valuesFrom({}));
    EXPECT_EQ(withoutGateway.status, 503);
    EXPECT_EQ(withoutGateway.body, "no value for ${clientPrivateKey}: not in this test");
}

TEST_F(TenantFile, HostsStatusHeadersAndTextBodiesAreTakenAsWritten)
{
    const BackendTenant tenant = load(R"({"hosts": ["a.example.invalid", "b.example.invalid"], "routes": [
        {"method": "GET", "path": "/t", "status": 418, "headers": {"X-Who": "${name}"}, "body": "raw ${name} \"quoted\" ${ not a placeholder"},
        {"method": "GET", "path": "/f", "file": "served.txt"}]})");
    EXPECT_EQ(tenant.hosts(), (std::vector<std::string>{"a.example.invalid", "b.example.invalid"}));
    ASSERT_EQ(tenant.routes().size(), 2u);
    // The body is a plain string, not a JSON document, so the value's quote goes in without a
    // backslash, and so it does in the header.
    const auto reply = BackendTenant::reply(tenant.routes()[0], valuesFrom({{"name", "a\"b"}}));
    EXPECT_EQ(reply.status, 418);
    EXPECT_EQ(reply.body, "raw a\"b \"quoted\" ${ not a placeholder");
    EXPECT_EQ(reply.headers, (kyv::platform::LocalBackend::Headers{{"X-Who", "a\"b"}}));
    // A relative file is the tenant file's neighbour; its bytes are not filled.
    EXPECT_EQ(*tenant.routes()[1].file, dir / "served.txt");
    // The byte after the placeholder is not text, which shows that a served file is passed on byte
    // for byte.
    std::ofstream(dir / "served.txt", std::ios::binary) << "${name}\x01";
    EXPECT_EQ(BackendTenant::reply(tenant.routes()[1], valuesFrom({{"name", "x"}})).body, "${name}\x01");
}

TEST_F(TenantFile, RoutesOverATenantReplaceTheirMethodAndPathOnly)
{
    BackendTenant tenant = BackendTenant::builtIn();
    const size_t before = tenant.routes().size();
    tenant.addRoutes(load(R"({"routes": [{"method": "GET", "path": "/v2/agent/home", "body": {"assets": {}}},
        {"method": "POST", "path": "/v2/agent/home", "body": "posted"}]})"));
    // The GET takes the place of the built-in route, and the POST on the same path is new, so two
    // added routes raise the count by one.
    EXPECT_EQ(tenant.routes().size(), before + 1);
    // No lookup function is passed, as these bodies have no placeholder to fill.
    EXPECT_EQ(BackendTenant::reply(*find(tenant, "GET", "/v2/agent/home"), {}).body, R"({"assets":{}})");
    EXPECT_EQ(BackendTenant::reply(*find(tenant, "POST", "/v2/agent/home"), {}).body, "posted");
}

TEST_F(TenantFile, AFileThatIsNotATenantIsRefusedWithWhatIsWrong)
{
    // Pairs of a file's text and a part of the message it must cause. Routes are counted from 1 in
    // the messages, so the first bad one is "route 1".
    const std::pair<const char*, const char*> cases[] = {
        {"[]", "not a JSON object"},
        {R"({"hosts": "x", "routes": []})", "\"hosts\" is not an array"},
        {R"({"hosts": [1], "routes": []})", "a host is not a string"},
        {R"({})", "\"routes\" is missing"},
        {R"({"routes": [3]})", "route 1 is not an object"},
        {R"({"routes": [{"path": "/x"}]})", "route 1 needs a \"method\" string"},
        {R"({"routes": [{"method": "GET", "path": "x"}]})", "a path begins with /"},
        {R"({"routes": [{"method": "GET", "path": "/x", "status": "200"}]})", "\"status\" is not an HTTP status"},
        {R"({"routes": [{"method": "GET", "path": "/x", "headers": {"A": 1}}]})", "header A is not a string"},
        {R"({"routes": [{"method": "GET", "path": "/x", "file": "f", "body": "b"}]})", "both \"body\" and \"file\""},
    };
    for (const auto& [text, why] : cases) {
        try {
            load(text);
            // Reached when the load did not throw, which means a bad file was accepted.
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr(why)) << text;
            // The message also has to name the file, so that a user who passed several can tell
            // which one is wrong.
            EXPECT_THAT(error.what(), HasSubstr(file.string()));
        }
    }
    std::filesystem::remove(file);
    EXPECT_THROW(BackendTenant::fromFile(file), std::runtime_error);
}
