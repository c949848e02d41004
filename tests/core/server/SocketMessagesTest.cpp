/*
 * Feeds blocks of JSON lines to the command reader and checks what it notifies, runs and logs,
 * then checks the JSON text built for notifications. A block is taken line by line: the sender's
 * rights are consulted, code 4 acknowledges a command, and its handler runs if there is one. A bad
 * or refused line is answered with code 11 and ends the block. The Recorder puts notifications and
 * handler runs into one list, so the tests can compare their order as well as their content.
 */
#include "core/server/SocketCommandReader.h"
#include "core/server/SocketMessages.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Records notifications and command runs in one sequence, so that the order
// of acknowledgement and handling shows.
CommandSender senderWith(bool trusted, bool privileged, const std::string& who = "")
{
    // Rights are supplied as a function and not as a value. The lambda copies its arguments, so
    // the sender stays valid after this call returns.
    CommandSender sender;
    sender.rights = [=] { return CommandSender::Rights{trusted, privileged, who}; };
    return sender;
}

CommandSender administrator()
{
    return senderWith(true, true);
}

// Surrounds a reader with callbacks that write to events and versions. They hold this, so a
// Recorder must not be copied or moved; the tests create one in place. Versions go to a list of
// their own and do not disturb the order in events.
struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> versions;
    SocketCommandReader reader{[this](int code, int64_t value, const char*) {
                                   events.push_back("notify " + std::to_string(code) + ":" + std::to_string(value));
                               },
                               [this](const std::string& version) { versions.push_back(version); }};

    Recorder()
    {
        // Codes 7, 8 and 11 are left out on purpose of the tests that send a command without a
        // handler.
        for (int cmd : {0, 1, 2, 3, 9, 12, 19, 20})
            reader.setHandler(cmd, [this](const SocketCommand& c) {
                events.push_back("run " + std::to_string(c.cmd) + " state " + std::to_string(c.state));
            });
    }

    // Runs one block and returns both output streams as one text. Events are not cleared, so a
    // second call on the same Recorder adds to the list of the first.
    std::string process(const std::string& block, const CommandSender& sender = administrator())
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        reader.processBlock(block, sender);
        std::fflush(nullptr);
        return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    }
};

// Command 11 has no handler here, so it shows an acknowledgement with no run after it and does not
// stop command 1. A command without a state member reaches its handler with state -1.
TEST(SocketCommandReader, AcknowledgesEachCommandBeforeItRuns)
{
    Recorder r;
    r.process("{\"cmd\":0,\"version\":\"5.6.19\"}\n{\"cmd\":11,\"state\":1}\n{\"cmd\":1}\n");
    const std::vector<std::string> expected = {"notify 4:0", "run 0 state -1", "notify 4:11", "notify 4:1",
                                               "run 1 state -1"};
    EXPECT_EQ(r.events, expected);
    EXPECT_EQ(r.versions, std::vector<std::string>{"5.6.19"});
}

// Lines before the bad one keep their effect: in the first case command 0 has already run when the
// empty line ends the block. A command code given as a string is refused like a missing one, and
// valid JSON that is not an object like plain text. The last case shows that a final line needs no
// newline.
TEST(SocketCommandReader, BadLineAnswersElevenAndDropsTheRest)
{
    struct Case {
        const char* block;
        std::vector<std::string> events;
        // Null where no message is checked.
        const char* logLine;
    };
    const Case cases[] = {
        {"{\"cmd\":0}\n\n{\"cmd\":1}\n", {"notify 4:0", "run 0 state -1", "notify 11:0"}, nullptr},
        {"hello\n{\"cmd\":1}\n", {"notify 11:0"}, "SOCKET: Unknown command JSON buffer hello"},
        {"{\"state\":1}\n{\"cmd\":1}\n", {"notify 11:0"}, "SOCKET: Could not get command from JSON buffer {\"state\":1}"},
        {"{\"cmd\":\"1\"}\n", {"notify 11:0"}, "SOCKET: Could not get command from JSON buffer"},
        {"[1,2]\n", {"notify 11:0"}, "SOCKET: Unknown command JSON buffer [1,2]"},
        {"{\"cmd\":2,\"state\":5}", {"notify 4:2", "run 2 state 5"}, nullptr},
    };
    for (const Case& c : cases) {
        Recorder r;
        const std::string log = r.process(c.block);
        EXPECT_EQ(r.events, c.events) << c.block;
        if (c.logLine) {
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        }
    }
}

// An unknown code is no bad line: the sender gets the acknowledgement 4:7 and not 11:0, and only
// the log tells that nothing ran.
TEST(SocketCommandReader, CommandWithoutHandlerIsAcknowledgedAndLogged)
{
    Recorder r;
    const std::string log = r.process("{\"cmd\":7}\n");
    EXPECT_EQ(r.events, std::vector<std::string>{"notify 4:7"});
    EXPECT_NE(log.find("SOCKET: Unknown command code 7"), std::string::npos) << log;
    EXPECT_NE(log.find("SOCKET: Received command set use local dns from socket"), std::string::npos) << log;
}

// Returns the member names in the order they were added, which json-c keeps, so comparing the
// lists also checks the order. The text has to parse to an object.
std::vector<std::string> keysOf(const std::string& text)
{
    std::vector<std::string> keys;
    json_object* object = json_tokener_parse(text.c_str());
    json_object_object_foreach(object, key, value)
    {
        (void)value;
        // Copied into a string, because the name belongs to the object that is released below.
        keys.push_back(key);
    }
    json_object_put(object);
    return keys;
}

// Code, phase and phaseStep come first and version last; what stands between depends on the code.
// For code 0 it also depends on the text: with "1" an ipsec member appears, with null it does not.
TEST(SocketMessages, NotificationMembersFollowTheirCode)
{
    struct Case {
        int code;
        int64_t value;
        const char* text;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {0, 2, nullptr, {"code", "phase", "phaseStep", "state", "version"}},
        {0, 2, "1", {"code", "phase", "phaseStep", "ipsec", "state", "version"}},
        {2, 0, "{\"in\":\"1\",\"out\":\"2\"}", {"code", "phase", "phaseStep", "bytecount", "version"}},
        {4, 9, nullptr, {"code", "phase", "phaseStep", "cmd", "version"}},
        {5, 0, "{}", {"code", "phase", "phaseStep", "data", "version"}},
        {20, 1, "{}", {"code", "phase", "phaseStep", "text", "connectionType", "version"}},
        {27, 1, "", {"code", "phase", "phaseStep", "state", "email", "version"}},
        {28, 1, "123:msg", {"code", "phase", "phaseStep", "resumetime", "overrideMessage", "state", "version"}},
        {33, 0, "{\"auth\":\"a\",\"api\":\"b\"}", {"code", "phase", "phaseStep", "data", "state", "version"}},
        {35, 19, "0", {"code", "phase", "phaseStep", "state", "result", "version"}},
        {99, 3, nullptr, {"code", "phase", "phaseStep", "state", "version"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keysOf(buildNotification(c.code, 2, 1, c.value, c.text)), c.keys) << c.code;
}

// For code 28 the text is split at the colon, 1700000000 into resumetime and the rest into
// overrideMessage. Phase 3 and step 2 differ so that swapped arguments would show.
TEST(SocketMessages, NotificationValues)
{
    json_object* o = json_tokener_parse(buildNotification(28, 3, 2, 1, "1700000000:Ask IT").c_str());
    EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "resumetime")), "1700000000");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "overrideMessage")), "Ask IT");
    EXPECT_EQ(json_object_get_int(json_object_object_get(o, "phase")), 3);
    EXPECT_EQ(json_object_get_int(json_object_object_get(o, "phaseStep")), 2);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "version")), "5.6.19");
    json_object_put(o);

    // The value 1 has to come out as a boolean here, not as a number.
    o = json_tokener_parse(buildNotification(20, 0, 0, 1, "{}").c_str());
    EXPECT_TRUE(json_object_get_boolean(json_object_object_get(o, "connectionType")));
    json_object_put(o);

    o = json_tokener_parse(buildNotification(28, 0, 0, 0, nullptr).c_str());
    // Null text still gives both members as empty strings. EXPECT_STREQ tells an empty string from
    // a null pointer, so a missing member would fail.
    EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "resumetime")), "");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "overrideMessage")), "");
    json_object_put(o);
}

// Here the caller's members lead, in the order they were added, and the common three follow.
// Without any fields just those three remain.
TEST(SocketMessages, FieldNotificationsPutTheFieldsFirstAndCarryNoVersion)
{
    JsonObjectPtr fields = adoptJson(json_object_new_object());
    // The object takes over the added value, so the value is not released separately.
    json_object_object_add(fields.get(), "state", json_object_new_int(2));
    json_object_object_add(fields.get(), "email", json_object_new_string("a@b.c"));
    const std::vector<std::string> expected = {"state", "email", "code", "phase", "phaseStep"};
    EXPECT_EQ(keysOf(buildFieldsNotification(27, 1, 0, fields)), expected);
    EXPECT_EQ(keysOf(buildFieldsNotification(24, 1, 0, adoptJson(json_object_new_object()))),
              (std::vector<std::string>{"code", "phase", "phaseStep"}));
}

} // namespace

// Three senders give the same block: an administrator, a product program without privileges, and a
// program that is neither. The product's program may send 0 and 12 but not 3, 19 or 20; the third
// sender gets none of them through.
TEST(SocketCommandReader, SendersRightsDecideWhichCommandsRun)
{
    // A product program run by an ordinary account, and a program of its own.
    const std::string productProcess = "process 42 (C:\\Program Files\\KYV Connect\\crashpad_handler.exe) running as User";
    const CommandSender product = senderWith(true, false, productProcess);
    const CommandSender stranger = senderWith(false, false, "process 43 (C:\\usr\\bin\\python3.11) running as User");
    struct Case {
        int cmd;
        bool byProduct;
    };
    for (const Case c : {Case{0, true}, Case{12, true}, Case{3, false}, Case{19, false}, Case{20, false}}) {
        // The second command shows whether a refusal ends the block: if it were still read, more
        // than the single 11:0 would be recorded.
        const std::string line = "{\"cmd\":" + std::to_string(c.cmd) + "}\n{\"cmd\":1}\n";
        Recorder byAdministrator;
        byAdministrator.process(line);
        // Entry 0 is the acknowledgement, so the run is at index 1.
        EXPECT_EQ(byAdministrator.events.at(1), "run " + std::to_string(c.cmd) + " state -1");

        Recorder byProduct;
        const std::string log = byProduct.process(line, product);
        if (c.byProduct) {
            EXPECT_EQ(byProduct.events.at(1), "run " + std::to_string(c.cmd) + " state -1");
        } else {
            // A refused command is not acknowledged first; the list holds the 11 alone. The log
            // names both the command and the sender, using the text that came with the rights.
            EXPECT_EQ(byProduct.events, std::vector<std::string>{"notify 11:0"}) << c.cmd;
            EXPECT_NE(log.find("SOCKET: Refused command " + std::to_string(c.cmd) + " from " + productProcess), std::string::npos) << log;
        }

        Recorder byStranger;
        byStranger.process(line, stranger);
        EXPECT_EQ(byStranger.events, std::vector<std::string>{"notify 11:0"}) << c.cmd;
    }
}

TEST(SocketCommandReader, SecretsAreMaskedInAnyEscapeFormAndJunkIsLoggedOnceInShort)
{
    Recorder r;
    std::string log = r.process("{\"cmd\":8,\"\\u0070in\":\"864213\",\"deployKe\\u0079\":\"dk-97531\"}\n"
                                "{\"cmd\":8,\"de\\u0070loyKey\":\"dk-24680\"\n");
    EXPECT_EQ(log.find("864213"), std::string::npos) << log;
    EXPECT_EQ(log.find("dk-97531"), std::string::npos) << log;
    EXPECT_EQ(log.find("dk-24680"), std::string::npos) << log;

    // Far longer than the logged prefix, so the message must be cut and give the full size of
    // 16384 bytes.
    const std::string junk(16384, 'j');
    log = r.process(junk);
    EXPECT_NE(log.find("SOCKET: Unknown command JSON buffer " + junk.substr(0, SocketCommandReader::kLoggedPrefix) + "... (16384 bytes)"),
              std::string::npos);
    // One character more than the prefix must not occur anywhere in the log, which also rules out
    // a second, uncut copy in another message.
    EXPECT_EQ(log.find(junk.substr(0, SocketCommandReader::kLoggedPrefix + 1)), std::string::npos);
    EXPECT_EQ(log.find("Processing block"), std::string::npos);

    // One client repeating itself is one line per interval.
    LogThrottle throttle;
    CommandSender repeating = administrator();
    // The sender only points to the throttle, which therefore has to outlive it and keeps its
    // state across the 50 calls.
    repeating.throttle = &throttle;
    size_t lines = 0;
    for (int i = 0; i < 50; ++i) {
        log = r.process("not a command\n", repeating);
        // Adds 1 for a call whose log has the message. The 50 quick calls are expected to fall
        // into one interval, so the sum is 1.
        lines += log.find("SOCKET: Unknown command JSON buffer") != std::string::npos;
    }
    EXPECT_EQ(lines, 1u);
}

// A block that parses is logged from the parsed object, with double quotes and the secret values
// masked whole, nested arrays included. A block that does not parse has no members to go by, so
// its text is cut at the quote that opens the first sensitive name: {'cmd':8,'pin':... is logged
// as {'cmd':8,'********, which hides the name too.
TEST(SocketCommandReader, NoQuotingOfASecretShowsItInTheLog)
{
    struct Case {
        std::string block;
        std::string logged;
    };
    // The first case has no cmd and the last has it as a string, so both take the path that logs a
    // missing command, while the fourth is a valid command seen in the line about processing.
    const Case cases[] = {
        {"{'pin':'PIN-1','deployKey':'DEP-1'}\n",
         R"(SOCKET: Could not get command from JSON buffer {"pin":"********","deployKey":"********"})"},
        {"{'cmd':8,'pin':'PIN-2','deployKey':'DEP-2', x}\n", "SOCKET: Unknown command JSON buffer {'cmd':8,'********"},
        {R"({"cmd":8,"\u0070in":'PIN-3',"deployKe\u0079":"DEP-3" x)"
         "\n",
         R"(SOCKET: Unknown command JSON buffer {"cmd":8,"********)"},
        {R"({"cmd":8,"deployKey":["DEP-4","DEP-5"],"pin":["PIN-4",["PIN-5"]]})"
         "\n",
         R"(SOCKET: Processing block of socket commands: {"cmd":8,"deployKey":"********","pin":"********"})"},
        {R"({"cmd":"8","deployKey":["DEP-6","DEP-7"]})"
         "\n",
         R"(SOCKET: Could not get command from JSON buffer {"cmd":"8","deployKey":"********"})"},
    };
    for (const Case& c : cases) {
        Recorder r;
        const std::string log = r.process(c.block);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // The secrets used here start with PIN- or DEP- in capitals, so these two searches cover
        // them all without matching the member names pin and deployKey.
        EXPECT_EQ(log.find("PIN-"), std::string::npos) << log;
        EXPECT_EQ(log.find("DEP-"), std::string::npos) << log;
    }
}
