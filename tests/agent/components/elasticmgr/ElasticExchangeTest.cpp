/*
 * Checks what the Elastic manager posts to the back end and how it treats the replies. A test sets
 * the replies for the elasticfile route, starts the manager and calls pass(), which fires one tick
 * and returns the bodies of all exchanges so far. Actions in a reply to a tick's exchange are
 * carried out and their results posted at once in a second exchange. The version parser and the
 * reply decoder are tested directly, without a manager.
 */
#include "ElasticFixture.h"

#include "agent/components/elasticmgr/ElasticMessages.h"
#include "support/AgentLogCapture.h"

using namespace elastictest;
using kyv::agent::elasticmgr::ElasticMessages;

namespace {

class ElasticExchange : public ElasticFixture { };

// Keeps the members in document order, so comparing the result checks their order as well as their
// names. The value must be a JSON object.
std::vector<std::string> memberNames(const rapidjson::Value& object)
{
    std::vector<std::string> names;
    for (const auto& member : object.GetObject()) names.emplace_back(member.name.GetString());
    return names;
}

// The complete list in alphabetical order: an added, missing or moved member fails the comparison.
const std::vector<std::string> kPostMembers = {"actionResults", "hostname", "installed", "policyID",
                                               "processes", "status", "systemBoots", "version"};

TEST_F(ElasticExchange, ReportsTheInstalledProgramsOnATick)
{
    // The programs and services must exist before startServices() opens them, and they run before
    // the manager starts so that the first exchange finds them.
    installStandins();
    startServices();
    backend.route("POST", kElasticfilePath, TestBackend::Reply(200, "{\"actions\":[]}\n"));
    startManager();
    EXPECT_TRUE(exchanges().empty()) << "no exchange before the first tick";

    auto bodies = pass();
    ASSERT_EQ(bodies.size(), 1u);
    auto doc = parse(bodies[0]);
    EXPECT_EQ(memberNames(doc), kPostMembers);
    // Null only in a manager's first exchange; the tests below show that later ones send an array,
    // even when it is empty.
    EXPECT_TRUE(doc["actionResults"].IsNull());
    EXPECT_TRUE(doc["installed"].GetBool());
    EXPECT_STREQ(doc["policyID"].GetString(), "kyv-test-policy-0001");
    EXPECT_STREQ(doc["version"].GetString(), "8.15.0");
    // status is a string that holds JSON text, not a nested object, hence the search for a piece
    // of it.
    EXPECT_NE(std::string(doc["status"].GetString()).find("\"message\":\"Running\""), std::string::npos);
    EXPECT_TRUE(doc["systemBoots"].IsNull());
    const auto& processes = doc["processes"];
    EXPECT_EQ(memberNames(processes), (std::vector<std::string>{"agent", "endpoint", "endpointExtension"}));
    for (const char* name : {"agent", "endpoint"}) {
        EXPECT_EQ(memberNames(processes[name]), (std::vector<std::string>{"fda", "running", "user"}));
        EXPECT_TRUE(processes[name]["running"].GetBool()) << name;
        EXPECT_STREQ(processes[name]["user"].GetString(), "SYSTEM") << name;
        EXPECT_FALSE(processes[name]["fda"].GetBool());
    }
    // The extension has an entry even though the fixture sets up no program for it: not running,
    // with an empty user.
    EXPECT_FALSE(processes["endpointExtension"]["running"].GetBool());
    EXPECT_STREQ(processes["endpointExtension"]["user"].GetString(), "");
}

TEST_F(ElasticExchange, ReportsAMissingInstallationWithItsFailures)
{
    AgentLogCapture log;
    backend.route("POST", kElasticfilePath, TestBackend::Reply(200, "{\"actions\":[]}"));
    // Nothing was installed, yet the exchange still takes place, with empty or default values and
    // one log line for each failed look-up.
    startManager();
    auto bodies = pass();
    ASSERT_EQ(bodies.size(), 1u);
    auto doc = parse(bodies[0]);
    EXPECT_FALSE(doc["installed"].GetBool());
    EXPECT_STREQ(doc["policyID"].GetString(), "");
    EXPECT_STREQ(doc["status"].GetString(), "");
    // Each part of the version that could not be read is -1.
    EXPECT_STREQ(doc["version"].GetString(), "-1.-1.-1");
    EXPECT_FALSE(doc["processes"]["agent"]["running"].GetBool());
    for (const char* line : {"elasticfileRequestData: failed getting policyId: ", "elasticfileRequestData: failed getting processes: ",
                             "elasticfileRequestData: failed to get elastic agent version",
                             "elasticfileRequestData: failed getting system boot times: "})
        EXPECT_EQ(log.count(line), 1) << line;
    EXPECT_TRUE(runs("elastic-agent").empty());
}

TEST(ElasticVersion, TakesTheBinaryLine)
{
    using kyv::agent::elasticmgr::ElasticPrograms;
    // Only the "Binary:" line counts, wherever it stands, and a tab after the colon is accepted.
    // Each part is read on its own: "8.15" lacks a third part and gives 8.15.-1, while a first
    // part of twenty digits overflows and gives -1.1.2. Without the colon nothing is read.
    const std::pair<const char*, const char*> cases[] = {
        {"Binary: 8.15.0 (build: 7ac3f2b1 at 2024-08-05)\nDaemon: 9.0.0", "8.15.0"},
        {"Binary: 8.15\n", "8.15.-1"},
        {"Daemon: 8.15.0\nBinary:\t10.2.33", "10.2.33"},
        {"Binary: 99999999999999999999.1.2", "-1.1.2"},
        {"Binary 8.15.0", "-1.-1.-1"},
        {"", "-1.-1.-1"},
    };
    for (const auto& [output, version] : cases)
        EXPECT_EQ(ElasticPrograms::parseElasticAgentVersion(output).text(), version) << output;
}

TEST_F(ElasticExchange, CarriesOutEveryActionAndReportsAtOnce)
{
    installStandins();
    // Makes restart fail with exit code 3, so that the report has to carry a failed action beside
    // those that follow it.
    kyv::platform::StandinCommands::addScript({0, "*elastic-agent.exe\" restart", "", "restart refused\n", 3, false});
    const std::string actions =
        R"({"actions":[{"type":"agent","command":"restart","commandID":"a-1","lineBufferElasticStdout":true},)"
        R"({"type":"agent","command":"status","commandID":"a-2","commandLineArguments":["--output","json"]},)"
        R"({"type":"Agent","command":"version","commandID":"a-3"}]})";
    // The reply to the report names an action that must not run.
    const std::string ignored = R"({"actions":[{"type":"agent","command":"inspect","commandID":"a-4"}]})";
    // The replies are used in turn: the actions for the tick's exchange, the ignored action for
    // the report, and an empty object for the next tick.
    backend.route("POST", kElasticfilePath, std::vector<TestBackend::Reply>{{200, actions}, {200, ignored}, {200, "{}"}});
    startManager();

    auto bodies = pass();
    ASSERT_EQ(bodies.size(), 2u) << "the results go out in a second exchange at once";
    // The extra exchange resets the ticker once; a pass without actions does not, as the next test
    // shows.
    EXPECT_EQ(ticks->resets(), 1);
    auto report = parse(bodies[1]);
    const auto& results = report["actionResults"];
    ASSERT_TRUE(results.IsArray());
    ASSERT_EQ(results.Size(), 3u);

    const auto& failed = results[0];
    // The results are in the order of the actions, so the index picks a-1, a-2 and a-3.
    EXPECT_STREQ(failed["commandID"].GetString(), "a-1");
    ASSERT_EQ(failed["actionOutputs"].Size(), 1u);
    const auto& first = failed["actionOutputs"][0];
    EXPECT_EQ(memberNames(first), (std::vector<std::string>{"exitCode", "resolvedAt", "stdErr", "stdOut", "startedAt", "stepName"}));
    EXPECT_EQ(first["exitCode"].GetInt(), 3);
    // stdErr is the command's own stderr followed by the error of the run. Only the beginning is
    // compared, as the rest is not fixed here.
    EXPECT_EQ(std::string(first["stdErr"].GetString()).rfind("restart refused\n RunCommandContext error: VtCommandError: exitcode: 3", 0), 0u)
        << first["stdErr"].GetString();
    EXPECT_STREQ(first["stepName"].GetString(), "restart");
    EXPECT_NE(std::string(first["resolvedAt"].GetString()), "");

    const auto& status = results[1]["actionOutputs"][0];
    EXPECT_STREQ(results[1]["commandID"].GetString(), "a-2");
    EXPECT_EQ(status["exitCode"].GetInt(), 0);
    EXPECT_NE(std::string(status["stdOut"].GetString()).find("Running"), std::string::npos);

    const auto& unknown = results[2]["actionOutputs"][0];
    // An unknown type still reports exit code 0, so only stdErr tells of it. The type is matched
    // by case: "Agent" is not "agent".
    EXPECT_EQ(unknown["exitCode"].GetInt(), 0);
    EXPECT_STREQ(unknown["stdErr"].GetString(), "unknown command type: Agent");
    EXPECT_STREQ(unknown["stepName"].GetString(), "version");

    // Each exchange reads the policy with inspect; a-4 would add a third run.
    int inspects = 0;
    for (const auto& run : runs("elastic-agent")) inspects += run.commandLine.ends_with(" inspect");
    EXPECT_EQ(inspects, 2);

    // The next regular exchange reports nothing new.
    bodies = pass();
    ASSERT_EQ(bodies.size(), 3u);
    auto next = parse(bodies[2]);
    // Delivered results are cleared, so the list is now empty, and it is an array rather than
    // null.
    ASSERT_TRUE(next["actionResults"].IsArray());
    EXPECT_EQ(next["actionResults"].Size(), 0u);
}

TEST_F(ElasticExchange, NoActionsMeansNoReportAndAnEmptyListNextTime)
{
    backend.route("POST", kElasticfilePath, TestBackend::Reply(200, "{\"actions\":[]}\n"));
    startManager();
    EXPECT_EQ(pass().size(), 1u);
    EXPECT_EQ(ticks->resets(), 0);
    auto bodies = pass();
    ASSERT_EQ(bodies.size(), 2u);
    auto second = parse(bodies[1]);
    ASSERT_TRUE(second["actionResults"].IsArray());
    EXPECT_EQ(second["actionResults"].Size(), 0u);
}

TEST_F(ElasticExchange, AnUnreadableReplyStillCountsTheResultsAsDelivered)
{
    AgentLogCapture log;
    // The second reply, the one to the report, has an empty body, which is not valid JSON.
    backend.route("POST", kElasticfilePath,
                  std::vector<TestBackend::Reply>{{200, R"({"actions":[{"type":"kyv","command":"reboot","commandID":"k-1"}]})"},
                                                  {200, ""},
                                                  {200, "{\"actions\":[]}"}});
    startManager();
    auto bodies = pass();
    ASSERT_EQ(bodies.size(), 2u);
    auto report = parse(bodies[1]);
    const auto& output = report["actionResults"][0]["actionOutputs"][0];
    // An unknown command of the known type "kyv" gives -1, unlike an unknown type, which gives 0.
    EXPECT_EQ(output["exitCode"].GetInt(), -1);
    EXPECT_STREQ(output["stdErr"].GetString(), "unknown KYV command reboot: ");
    EXPECT_EQ(log.count("callApi: failed to unmarshal elasticfile api response: "), 1);

    bodies = pass();
    ASSERT_EQ(bodies.size(), 3u);
    // The results are not sent again, although the reply to their report could not be read.
    EXPECT_EQ(parse(bodies[2])["actionResults"].Size(), 0u);
}

TEST(ElasticMessagesDecode, ReadsMissingMembersAsEmptyAndRefusesWrongTypes)
{
    auto decoded = ElasticMessages::decodeResponse(
        R"({"actions":[{"type":"kyv","command":"install","kyvArguments":{"sha":"ab"}},{"commandID":"x"}]})");
    ASSERT_FALSE(decoded.err) << decoded.err.text();
    ASSERT_EQ(decoded.value.size(), 2u);
    EXPECT_EQ(decoded.value[0].kyvArgument("sha"), "ab");
    // A key that is absent from kyvArguments reads as an empty string, not as an error.
    EXPECT_EQ(decoded.value[0].kyvArgument("command"), "");
    EXPECT_EQ(decoded.value[1].type, "");
    EXPECT_TRUE(decoded.value[1].commandLineArguments.empty());
    // Refused are an empty text, an array at the top, an object in place of the action list, and a
    // number among the command line arguments.
    for (const char* bad : {"", "[]", R"({"actions":{}})", R"({"actions":[{"commandLineArguments":[1]}]})"})
        EXPECT_TRUE(ElasticMessages::decodeResponse(bad).err) << bad;
}

} // namespace
