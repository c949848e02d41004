#include "ElasticFixture.h"

#include <zip.h>

#include "agent/components/elasticmgr/KyvProcedures.h"
#include "platform/files/FileSecurity.h"
#include "platform/processes/WinCommandLine.h"
#include "support/AgentLogCapture.h"
#include "support/AgentTestUtil.h"

using namespace elastictest;
using kyv::agent::Context;
using kyv::agent::elasticmgr::ActionRequest;
using kyv::agent::elasticmgr::KyvProcedures;
using kyv::platform::FileSecurity;
using kyv::platform::WinPath;
namespace fs = std::filesystem;

namespace {

// Names the folder inside the archive. The download route, link() and the expected command line
// spell the same name out, so they have to change together.
constexpr const char* kFolder = "elastic-agent-8.15.0-windows-x86_64";
// Uses forward slashes, as zip entries do; the install test expects the program to be started with
// backslashes.
constexpr const char* kInstaller = "elastic-agent-8.15.0-windows-x86_64/elastic-agent.exe";
// The two certificate texts differ, so a procedure that wrote one to the other's path would fail
// the install test.
constexpr const char* kFleetCA = "-----BEGIN CERTIFICATE-----\nRkxFRVQ=\n-----END CERTIFICATE-----\n";
constexpr const char* kServerCA = "-----BEGIN CERTIFICATE-----\nU0VSVkVS\n-----END CERTIFICATE-----\n";

// Keeps one good installer archive for each test, together with the request that installs it.
class ElasticProcedures : public ElasticFixture {
protected:
    void SetUp() override
    {
        ElasticFixture::SetUp();
        work = sim.root() / "installer-work";
        // Creates the work folder and the archive folder in one call; the copy on the next line
        // needs both.
        fs::create_directories(work / kFolder);
        fs::copy_file(KYV_TEST_ELASTIC, work / kInstaller);
        int status = 0;
        // Zips from inside the work folder, so that the entry names begin with kFolder and not
        // with a host path. The request's command names the program by that entry name.
        agenttest::run("cd " + agenttest::shellQuote(work.string()) + " && zip -q -r agent.zip " + kFolder, &status);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // missing archive.
        ASSERT_EQ(status, 0);
        archive = agenttest::readFile(work / "agent.zip");
        // sha512sum prints the digest and then the file name. 512 bits are 128 hex digits, so the
        // first 128 characters are the digest alone.
        sha = agenttest::run("sha512sum " + agenttest::shellQuote((work / "agent.zip").string())).substr(0, 128);
        // The route is given by its path alone, while link() adds a query to it by default.
        backend.route("GET", "/downloads/elastic-agent-8.15.0-windows-x86_64.zip", TestBackend::Reply(200, archive));
    }

    // The default path carries a query with an escaped character, so a request from install() has
    // one unless a test sets another downloadLink.
    std::string link(const std::string& path = "/downloads/elastic-agent-8.15.0-windows-x86_64.zip?X-Sig=c2ln%3D") const
    {
        return "https://" + backend.host() + path;
    }

    // Builds a complete request that is expected to succeed. The refusal test overwrites single
    // kyvArguments in a fresh copy, so a case fails for its own change only.
    ActionRequest install() const
    {
        ActionRequest action;
        action.type = "kyv";
        action.command = "install";
        action.commandID = "i-1";
        // These are the request's own arguments; the installer gets them after the options the
        // procedure adds itself.
        action.commandLineArguments = {"--url=https://fleet.example.test:443", "--enrollment-token=dG9rZW4="};
        action.kyvArguments = {{"downloadLink", link()}, {"sha", sha}, {"fleetCA", kFleetCA}, {"serverCA", kServerCA}, {"command", kInstaller}};
        return action;
    }

    // Passes the download step in as a function that goes through the client. The lambda holds its
    // own copy of the client member and not the fixture's this pointer.
    KyvProcedures procedures() const
    {
        return KyvProcedures([client = client](const kyv::agent::ContextPtr& ctx, const std::string& url) {
            return client->OADownloadAPI(ctx, url);
        });
    }

    // A zip of the given entries, names as they stand.
    static std::string zipOf(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries)
    {
        // The entry data is borrowed, since the last argument of zip_source_buffer is 0, and
        // libzip reads it only in zip_close. The entries must therefore outlive that call, and the
        // file can be read back only after it.
        int code = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        for (const auto& [name, text] : entries) zip_file_add(z, name.c_str(), zip_source_buffer(z, text.data(), text.size(), 0), 0);
        zip_close(z);
        return agenttest::readFile(path);
    }

    // Gives a Windows path; callers pass it through WinPath::toHost before they look at the disk.
    static std::string staged(const std::string& name) { return std::string(KyvProcedures::kStagingFolder) + "\\" + name; }

    fs::path work;
    // The bytes of the zip, compared later with the staged download.
    std::string archive;
    std::string sha;
};

// Follows one action the whole way: the first reply hands it to the manager, and the second
// request carries the results of its three steps back.
TEST_F(ElasticProcedures, InstallsTheDownloadedArchiveAndSecuresBothPrograms)
{
    // Starts capturing before the manager does, so the count at the end covers the whole run.
    AgentLogCapture log;
    // In the raw string each \n stays a backslash and a letter, which is the JSON escape. The
    // parser turns it into a line break, and the certificate checks below compare with real line
    // breaks.
    const std::string reply = R"({"actions":[{"type":"kyv","command":"install","commandID":"i-1",)"
                              R"("commandLineArguments":["--url=https://fleet.example.test:443","--enrollment-token=dG9rZW4="],)"
                              R"("kyvArguments":{"downloadLink":")" +
        link() + R"(","sha":")" + sha +
        R"(","fleetCA":"-----BEGIN CERTIFICATE-----\nRkxFRVQ=\n-----END CERTIFICATE-----\n",)"
        R"("serverCA":"-----BEGIN CERTIFICATE-----\nU0VSVkVS\n-----END CERTIFICATE-----\n",)"
        R"("command":")" +
        kInstaller + R"("}}]})";
    // The replies are handed out in order: first the action, then an empty object that holds no
    // further action.
    backend.route("POST", kElasticfilePath, std::vector<TestBackend::Reply>{{200, reply}, {200, "{}"}});
    startManager();
    auto bodies = pass();
    ASSERT_EQ(bodies.size(), 2u);
    auto report = parse(bodies[1]);
    // Refers into report, which has to stay alive as long as outputs is used.
    const auto& outputs = report["actionResults"][0]["actionOutputs"];
    ASSERT_EQ(outputs.Size(), 3u) << bodies[1];
    // A step's text collects one marker for each stage it has passed, joined by colons, so it also
    // tells how far the step came.
    EXPECT_STREQ(outputs[0]["stdOut"].GetString(), "preInstall start:installer acquired:installer extracted:preInstall done");
    EXPECT_STREQ(outputs[1]["stdOut"].GetString(), "Elastic Agent has been successfully installed.\r\n");
    EXPECT_STREQ(outputs[1]["stepName"].GetString(), "install");
    // The odd spelling is part of the text the procedure reports, and it is compared letter for
    // letter.
    EXPECT_STREQ(outputs[2]["stdOut"].GetString(), "postInstall startElasitc secured:postInstall done");
    for (const auto& output : outputs.GetArray()) {
        EXPECT_EQ(output["exitCode"].GetInt(), 0);
        EXPECT_STREQ(output["stdErr"].GetString(), "");
    }

    // The query of the link is no part of the name.
    EXPECT_EQ(agenttest::readFile(WinPath::toHost(staged("elastic-agent-8.15.0-windows-x86_64.zip"))), archive);
    // Equal contents show that the escaped line breaks arrived as real ones and that each
    // certificate went to its own path.
    EXPECT_EQ(agenttest::readFile(WinPath::toHost(KyvProcedures::fleetCAFullPath)), kFleetCA);
    EXPECT_EQ(agenttest::readFile(WinPath::toHost(KyvProcedures::fleetServerCAFullPath)), kServerCA);

    auto installs = runs("elastic-agent");
    std::vector<std::string> expected = {staged("elastic-agent-8.15.0-windows-x86_64\\elastic-agent.exe"),
                                         "install",
                                         "--path.logs",
                                         "C:\\ProgramData\\KYV Connect\\log",
                                         "--certificate-authorities",
                                         KyvProcedures::fleetCAFullPath,
                                         "--fleet-server-es-ca",
                                         KyvProcedures::fleetServerCAFullPath,
                                         "--url=https://fleet.example.test:443",
                                         "--enrollment-token=dG9rZW4="};
    std::string line;
    // Quotes each part by itself and joins them with single spaces, so that a value with a space,
    // such as the log folder, remains one argument.
    for (const auto& part : expected) line += (line.empty() ? "" : " ") + kyv::platform::WinCommandLine::quote(part);
    int ran = 0;
    // The journal may hold other command lines of the same program, so only those with the word
    // install between spaces are counted. There must be exactly one, and it must be the first run.
    for (const auto& run : installs) ran += run.commandLine.find(" install ") != std::string::npos;
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(installs.front().commandLine, line);

    // The rules are compared as a whole list, so one extra rule fails the check just as a missing
    // one does. With inheritance off, the folder above adds none.
    for (const char* program : {ElasticPrograms::elasticAgentFullPath, ElasticPrograms::elasticEndpointFullPath}) {
        auto descriptor = FileSecurity::get(program);
        ASSERT_TRUE(descriptor) << program;
        EXPECT_EQ(descriptor->owner, "NT AUTHORITY\\SYSTEM");
        EXPECT_FALSE(descriptor->inherits);
        EXPECT_EQ(descriptor->rules, std::vector<std::string>{"SYSTEM:FullControl:Allow"});
    }
    // The same rule must also show up in the dumped state of the simulated host.
    EXPECT_NE(kyv::platform::HostState::instance().dumpJson().find("SYSTEM:FullControl:Allow"), std::string::npos);
    EXPECT_EQ(log.count("dG9rZW4="), 0) << "the enrolment token stays out of the log";
}

// Each case spoils a good request in one way and names the step that must report it. Three outputs
// come back even when the first step fails, so the index is valid in each case.
TEST_F(ElasticProcedures, RefusesAnInstallerItCannotTrust)
{
    // Good entries first: what they wrote goes with the refused archive.
    const std::string evil = zipOf(work / "evil.zip", {{"evil/", ""}, {"evil/readme.txt", "read me"}, {"evil/bin/tool.exe", "MZ"}, {"loose.txt", "loose"}, {"../escape.exe", "MZ"}});
    backend.route("GET", "/downloads/evil.zip", TestBackend::Reply(200, evil));
    // The hash of this archive is the true one, so the request passes the hash check and fails
    // only when the climbing entry is reached.
    const std::string evilSha = agenttest::run("sha512sum " + agenttest::shellQuote((work / "evil.zip").string())).substr(0, 128);

    struct Case {
        const char* name;
        // Replaces or adds entries in the good request's kyvArguments; the rest stay as they are.
        std::map<std::string, std::string> arguments;
        // Index of the output that carries the error: 0 for the preparation, 1 for the installer
        // run.
        std::size_t failedOutput;
        // Only the beginning of the error text, as the rest may hold details such as the link.
        std::string stdErrStart;
    };
    // The wrong hash is as long as a real one, and a missing hash gives the same error as a wrong
    // one. The four command cases fail at output 1, so for them the download and the extraction
    // have already succeeded.
    const std::vector<Case> cases = {
        {"wrong sha", {{"sha", std::string(128, '0')}}, 0, "processKyvInstallInstruction: failed to acquire installer:: acquireInstaller: downloaded archive does not hash to match"},
        {"no sha", {{"sha", ""}}, 0, "processKyvInstallInstruction: failed to acquire installer:: acquireInstaller: downloaded archive does not hash to match"},
        {"http link", {{"downloadLink", "http://" + backend.host() + "/downloads/elastic-agent-8.15.0-windows-x86_64.zip"}}, 0, "processKyvInstallInstruction: error parsing download link:: parse \"http://"},
        {"entry climbing out", {{"downloadLink", link("/downloads/evil.zip")}, {"sha", evilSha}}, 0, "processKyvInstallInstruction: failed to extract installer: ExtractZip: entry ../escape.exe would be written outside"},
        {"no such file in the archive", {{"command", std::string(kFolder) + "/missing.exe"}}, 1, "processKyvInstallInstruction: failed to install elastic: installer command"},
        {"climbing command", {{"command", "..\\..\\..\\Windows\\System32\\sc.exe"}}, 1, "processKyvInstallInstruction: failed to install elastic: installer command"},
        {"absolute command", {{"command", "C:\\Windows\\System32\\sc.exe"}}, 1, "processKyvInstallInstruction: failed to install elastic: installer command"},
        {"no command", {{"command", ""}}, 1, "processKyvInstallInstruction: failed to install elastic: no installer command given"},
    };
    for (const auto& c : cases) {
        // A new request for each case, so that no change carries over into the next.
        ActionRequest action = install();
        for (const auto& [name, value] : c.arguments) action.kyvArguments[name] = value;
        auto done = procedures().processKyvInstruction(Context::background(), action);
        ASSERT_EQ(done.outputs.size(), 3u) << c.name;
        EXPECT_TRUE(done.err) << c.name;
        const auto& failed = done.outputs[c.failedOutput];
        EXPECT_EQ(failed.exitCode, -1) << c.name;
        // rfind with position 0 can match only at the start, so a result of 0 means that the text
        // begins with the expected words.
        EXPECT_EQ(failed.stdErr.rfind(c.stdErrStart, 0), 0u) << c.name << ": " << failed.stdErr;
        // The last step runs after a failure too but stays at its first marker; a successful
        // install goes on to the secured and done markers.
        EXPECT_EQ(done.outputs[2].stdOut, "postInstall start") << c.name;
    }
    EXPECT_TRUE(runs("elastic-agent").empty()) << "no installer ran";
    // The climbing and the absolute command both point at sc.exe, so its journal must be empty as
    // well.
    EXPECT_TRUE(runs("sc").empty());
    EXPECT_FALSE(fs::exists(WinPath::toHost("C:\\Program Files\\KYV Connect\\escape.exe")));
    // bin and readme.txt belong inside evil; looking for them directly in the staging folder also
    // catches entries that lost their folder on the way.
    for (const char* left : {"evil", "loose.txt", "bin", "readme.txt"})
        EXPECT_FALSE(fs::exists(WinPath::toHost(staged(left)))) << left;
    for (const auto& request : backend.requests()) EXPECT_NE(request.target.find("http://"), 0u);
}

// The last segment is cut off before its escapes are decoded. "/a%2F..%2Fb.zip" has the single
// segment "a%2F..%2Fb.zip", which decodes to "a/../b.zip"; the slash makes it unfit as a name and
// the fallback is used. Decoding first would have given "b.zip". A decoded backslash or question
// mark, a broken escape, a missing .zip ending and a bare ".zip" lead to the fallback too, while
// an upper-case ending is accepted and kept.
TEST(ElasticArchiveName, IsThePlainLastSegmentOfThePath)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/downloads/agent.zip", "agent.zip"},
        {"/agent%20v2.ZIP", "agent v2.ZIP"},
        {"/download", KyvProcedures::kFallbackArchiveName},
        {"/", KyvProcedures::kFallbackArchiveName},
        {"", KyvProcedures::kFallbackArchiveName},
        {"/a%2F..%2Fb.zip", KyvProcedures::kFallbackArchiveName},
        {"/a%5Cb.zip", KyvProcedures::kFallbackArchiveName},
        {"/bad%zz.zip", KyvProcedures::kFallbackArchiveName},
        {"/.zip", KyvProcedures::kFallbackArchiveName},
        {"/x%3Fy.zip", KyvProcedures::kFallbackArchiveName},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(KyvProcedures::archiveFileName(path), name) << path;
}

// The request names the service by its program name, "elastic-agent". The service's own name,
// "Elastic Agent", is among the refused arguments further down.
TEST_F(ElasticProcedures, StartsTheNamedServiceOnly)
{
    installStandins();
    ActionRequest start;
    start.type = "kyv";
    start.command = "serviceStart";
    start.commandLineArguments = {"elastic-agent"};
    auto done = procedures().processKyvInstruction(Context::background(), start);
    EXPECT_EQ(done.outputs[0].stepName, "serviceStart");
    // The start returns once the service connects; one that has not yet
    // reported running by the check after it counts as not running.
    if (done.err) EXPECT_EQ(done.err.text(), "processKyvStartService: failed to start elastic agent service: <nil>");
    else EXPECT_EQ(done.outputs[0].exitCode, 0);
    // Waits whichever way the call above ended, since the service has to come up in both cases.
    ASSERT_TRUE(waitForState(ElasticPrograms::kAgentService, SCM::kRunning));
    EXPECT_EQ(serviceState(ElasticPrograms::kEndpointService), SCM::kStopped);
    int status = 0;
    // Asks again from a separate process, so the state must be visible outside this one.
    std::string query = agenttest::run(agenttest::shellQuote(SimRootGuard::binary("kyvsim").string()) + " svc query \"Elastic Agent\"", &status);
    EXPECT_NE(query.find("RUNNING"), std::string::npos) << query;

    // Exactly one argument is accepted: two and none give the same error, while a single unknown
    // name gives another.
    const std::pair<std::vector<std::string>, const char*> refused[] = {
        {{"elastic-agent", "elastic-endpoint"}, "processKyvStartService: : invalid command line arguments"},
        {{}, "processKyvStartService: : invalid command line arguments"},
        {{"Elastic Agent"}, "processKyvStartService: : invalid service"},
    };
    // The step's error output and the returned error must hold the same text.
    for (const auto& [arguments, text] : refused) {
        start.commandLineArguments = arguments;
        auto failed = KyvProcedures::processKyvStartService(start);
        EXPECT_EQ(failed.value.stdErr, text);
        EXPECT_EQ(failed.value.exitCode, -1);
        EXPECT_EQ(failed.err.text(), text);
    }
    start.commandLineArguments = {"elastic-endpoint"};
    // The service stays registered but its program is gone, so the argument is accepted and the
    // start itself fails.
    fs::remove(WinPath::toHost(ElasticPrograms::elasticEndpointFullPath));
    auto broken = KyvProcedures::processKyvStartService(start);
    EXPECT_EQ(broken.value.stdErr.rfind("processKyvStartService: failed to start elastic endpoint service: ", 0), 0u)
        << broken.value.stdErr;
}

TEST_F(ElasticProcedures, RemovalStopsServicesEndsProgramsAndRemovesTheFolder)
{
    // On a device without Elastic there is nothing to fail.
    ActionRequest removal;
    removal.type = "kyv";
    removal.command = "uninstall";
    auto clean = procedures().processKyvInstruction(Context::background(), removal);
    ASSERT_FALSE(clean.err) << clean.err.text();
    EXPECT_EQ(clean.outputs[0].stdOut, "Uninstallation completed successfully");
    EXPECT_EQ(clean.outputs[0].exitCode, 0);

    installStandins();
    startServices();
    // This program belongs to no service, so stopping the two services would not end it; the
    // removal has to end it as a process.
    const std::string filebeat = "C:\\Program Files\\Elastic\\Agent\\data\\filebeat.exe";
    fs::create_directories(WinPath::toHost(filebeat).parent_path());
    fs::copy_file(KYV_TEST_ELASTIC, WinPath::toHost(filebeat));
    kyv::platform::StandinCommands::addScript({0, "*filebeat.exe*", "", "", 0, true});
    kyv::platform::ProcessLauncher::Started started;
    ASSERT_EQ(kyv::platform::ProcessLauncher::start("\"" + filebeat + "\" run", {}, started), 0u);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (runs("filebeat").empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(runs("filebeat").empty());

    auto done = KyvProcedures::processKyvUninstallInstruction(Context::background(), removal);
    ASSERT_FALSE(done.err) << done.err.text();
    EXPECT_EQ(done.value.stdOut, "Uninstallation completed successfully");
    EXPECT_EQ(serviceState(ElasticPrograms::kAgentService), SCM::kStopped);
    EXPECT_EQ(serviceState(ElasticPrograms::kEndpointService), SCM::kStopped);
    // A wait that returns 0 shows that the program has ended, which a hanging one does not do by
    // itself.
    EXPECT_EQ(started.process.wait(30000), 0u);
    EXPECT_FALSE(fs::exists(WinPath::toHost(ElasticPrograms::kInstallRoot)));
}

TEST_F(ElasticProcedures, CollectsBothDiagnosticsArchivesOverTheBus)
{
    startManager();
    // Nothing is installed yet, so there are no programs to ask and the call has to report a
    // failure.
    auto none = client->CollectElasticLogs(within(60000ms));
    EXPECT_EQ(none.text(), "CollectElasticLogs: failed to collect all logs");

    installStandins();
    auto collected = client->CollectElasticLogs(within(60000ms));
    ASSERT_FALSE(collected) << collected.text();
    for (const char* archive : {KyvProcedures::elasticAgentLogArchiveFullPath, KyvProcedures::elasticEndpointLogArchiveFullPath}) {
        int status = 0;
        // unzip -t reads each entry and checks its sum, so an empty or cut-off file does not pass.
        agenttest::run("unzip -tq " + agenttest::shellQuote(WinPath::toHost(archive).string()), &status);
        EXPECT_EQ(status, 0) << archive;
    }
    // The endpoint program writes its archive into its own folder; after the collection none may
    // be left there.
    EXPECT_FALSE(fs::exists(WinPath::toHost("C:\\Program Files\\Elastic\\Endpoint\\state\\diagnostics\\endpoint-diagnostics.zip")));

    // A path that does not follow the text at once is not cut free.
    kyv::platform::StandinCommands::addScript(
        {0, "*elastic-endpoint.exe\" diagnostics",
         "Done. Created endpoint diagnostics output located at C:\\Program Files\\Elastic\\Endpoint\\x.zip\n", "", 0, false});
    auto late = KyvProcedures::ElasticEndpointLogArchive(Context::background());
    EXPECT_EQ(late.text().rfind("ElasticEndpointLogArchive: failed to copy archive to log files directory: ", 0), 0u) << late.text();
}

} // namespace
