/*
 * Feeds small JSON documents to the FilterLists parsers and checks three things: the port map or
 * policy snapshot that results, whether the parser reports a change, and what it logs. The port
 * parser fills a map handed to it, while the others store into an LztPolicy or a TunnelPolicy and
 * return true if the stored value changed. Each test runs its parsers first and then reads the
 * captured log once, so counts of log lines cover all the calls of that test.
 */
#include "corelib/http/HttpFixture.h"

#include "core/sync/FilterLists.h"

#include <gmock/gmock.h>
#include <json-c/json.h>

#include <memory>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct JsonRelease {
    // Drops the single reference that json_tokener_parse handed out, which frees the whole tree. A
    // null pointer never gets here, as unique_ptr skips its deleter then.
    void operator()(json_object* object) const { json_object_put(object); }
};
using Json = std::unique_ptr<json_object, JsonRelease>;

Json parse(const std::string& text)
{
    // Malformed text gives a null pointer, and EXPECT only reports it, so the parser under test
    // would then be called with null. Callers use the result as a temporary, which lives until the
    // parser has returned.
    Json value(json_tokener_parse(text.c_str()));
    EXPECT_TRUE(value) << text;
    return value;
}

class FilterListsTest : public ::testing::Test {
protected:
    std::string logText() { return log.finish(); }
    static size_t count(const std::string& text, const std::string& part)
    {
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // is found twice in "aaa".
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++found;
        return found;
    }

    // Members are built in this order and destroyed in reverse, so the simulated root is there
    // before the log capture opens and until after it is gone.
    SimRootGuard sim;
    httptest::LogFileCapture log{true};
    LztPolicy lzt;
    TunnelPolicy tunnel;
};

TEST_F(FilterListsTest, PortTextsAndNumbers)
{
    // A protocol whose entries were all refused is left out (kept false), as
    // the rules would open all its ports for an empty list.
    const struct {
        // JSON source for the inside of the protocol's array, so one row can hold several entries
        // or none.
        const char* element;
        std::vector<uint16_t> ports;
        const char* logged;
        // Rows that leave this out expect the protocol in the map, even with an empty list, as in
        // the last row.
        bool kept = true;
    } cases[] = {
        {"\"443\"", {443}, "Debug: parsePortExceptions: Got a single port 443"},
        {"\"0\"", {}, "Warn: parsePortExceptions: skipping port 0 of protocol p1, not a port number", false},
        {"\"1000-1002\"", {1000, 1001, 1002}, "Debug: parsePortExceptions: Protocol p2 has 3 ports"},
        {"\"0-5\"", {}, "Warn: parsePortExceptions: skipping port 0-5 of protocol p3, not a port number", false},
        {"\"7-5\"", {}, "Warn: parsePortExceptions: skipping port 7-5 of protocol p4, not a port number", false},
        {"\"1-2-3\"", {}, "Error: parsePortExceptions: Got 3 ports", false},
        {"\"\"", {}, "Error: parsePortExceptions: Got 0 ports", false},
        {"\"-80\"", {80}, "Debug: parsePortExceptions: Got a single port 80"},
        // Only texts are tested for 0.
        {"0", {0}, nullptr},
        // Out of range: skipped, never cut to its low 16 bits (which would open 80).
        {"65616", {}, "Warn: parsePortExceptions: skipping port 65616 of protocol p9, not a port number", false},
        {"\"70000\"", {}, "Warn: parsePortExceptions: no port of protocol p10 of A is usable, leaving the protocol out", false},
        {"\"65530-70000\"", {65530, 65531, 65532, 65533, 65534, 65535}, "Warn: parsePortExceptions: port range 65530-70000 of protocol p11 ends above 65535, stopping at 65535"},
        {"80.5", {}, "Warn: parsePortExceptions: skipping port 80.5 of protocol p12, not a port number", false},
        {"null", {}, "Warn: parsePortExceptions: skipping port null of protocol p13, not a port number", false},
        {"\"abc\"", {}, "Warn: parsePortExceptions: skipping port abc of protocol p14, not a port number", false},
        // A malformed entry beside a good one leaves the good one alone.
        {"\"7-5\",\"abc\",22", {22}, "Warn: parsePortExceptions: skipping port abc of protocol p15, not a port number"},
        // An empty list is the document's own choice, not a refusal.
        {"", {}, nullptr},
    };
    // Row i becomes protocol "p" plus i, giving {"A":{"p0":["443"],"p1":["0"],...}}. The expected
    // log texts name these protocols, so a row inserted in the middle shifts the numbers in the
    // rows after it.
    std::string text = "{\"A\":{";
    for (size_t i = 0; i < std::size(cases); ++i)
        text += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":[" + cases[i].element + "]";
    text += "}}";
    PortExceptionMap ports;
    FilterLists::parsePortExceptions(parse(text).get(), ports);
    // Checked before the lookup below, as operator[] would add an empty entry for a missing
    // address.
    ASSERT_EQ(ports.size(), 1u);
    const auto& protocols = ports["A"];
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto found = protocols.find("p" + std::to_string(i));
        if (!cases[i].kept) {
            EXPECT_EQ(found, protocols.end()) << cases[i].element;
            continue;
        }
        ASSERT_NE(found, protocols.end()) << cases[i].element;
        EXPECT_EQ(found->second, cases[i].ports) << cases[i].element;
    }
    const std::string logged = logText();
    // Rows of refused protocols left the loop above early, so the log lines are checked in a loop
    // of their own.
    for (const auto& entry : cases) {
        if (entry.logged) {
            EXPECT_THAT(logged, HasSubstr(entry.logged)) << entry.element;
        }
    }
    // Row p10 causes two warnings, one for the port and one for the protocol left empty by it; the
    // table has room for the second only.
    EXPECT_THAT(logged, HasSubstr("Warn: parsePortExceptions: skipping port 70000 of protocol p10, not a port number"));
}

TEST_F(FilterListsTest, WideRangesStopAtTheHighestPortAndAtTheMapsCap)
{
    PortExceptionMap ports;
    FilterLists::parsePortExceptions(parse(R"({"A":{"tcp":["1-70000"]}})").get(), ports);
    const auto& tcp = ports["A"]["tcp"];
    // The range is cut at its upper end and not refused: 1 to 65535 makes 65535 entries, all from
    // a text that asked for 70000.
    ASSERT_EQ(tcp.size(), 65535u);
    EXPECT_EQ(tcp.front(), 1);
    EXPECT_EQ(tcp.back(), 65535);

    // Every protocol of every address asking for all ports: the map stops at the cap.
    std::string text = "{";
    // 20 addresses with 20 protocols each make 400 lists. Each asks for 65536 entries, as 443 is
    // listed again after the full range, so the document asks for 26214400 in all, a hundred times
    // the 262144 named in the warning.
    for (int address = 0; address < 20; ++address) {
        text += (address ? ",\"10.0.0." : "\"10.0.0.") + std::to_string(address) + "\":{";
        for (int protocol = 0; protocol < 20; ++protocol)
            text += (protocol ? ",\"p" : "\"p") + std::to_string(protocol) + "\":[\"1-65535\",443]";
        text += "}";
    }
    text += "}";
    PortExceptionMap wide;
    FilterLists::parsePortExceptions(parse(text).get(), wide);
    // Summed over the whole map, because the cap is shared by all addresses and protocols and is
    // not a limit per list.
    size_t total = 0;
    for (const auto& [address, protocols] : wide)
        for (const auto& [protocol, list] : protocols)
            total += list.size();
    EXPECT_EQ(total, FilterLists::kMaxPorts);
    // Protocols cut to nothing are left out rather than opened.
    for (const auto& [address, protocols] : wide)
        for (const auto& [protocol, list] : protocols)
            EXPECT_FALSE(list.empty()) << address << " " << protocol;
    const std::string logged = logText();
    // Hundreds of protocols run into the cap, yet the warning must come once and not flood the
    // log.
    EXPECT_EQ(count(logged, "Warn: parsePortExceptions: more than 262144 ports, leaving out the rest"), 1u);
}

TEST_F(FilterListsTest, RangeListsKeepEachTextOnceAndCompareAsSets)
{
    // The result is true because the stored list was empty before; the number is skipped and the
    // repeated text is kept once.
    EXPECT_TRUE(FilterLists::parseAdapterExceptions(lzt, parse(R"(["10.0.0.0/8", 5, "10.0.0.0/8"])").get()));
    EXPECT_THAT(lzt.snapshot().tunnelRanges, ElementsAre("10.0.0.0/8"));

    EXPECT_TRUE(FilterLists::parseTunnelWFPDenyExceptions(tunnel, parse(R"(["10.2.0.0/16","10.1.0.0/16"])").get()));
    // Same ranges in another order, so nothing counts as changed.
    EXPECT_FALSE(FilterLists::parseTunnelWFPDenyExceptions(tunnel, parse(R"(["10.1.0.0/16","10.2.0.0/16"])").get()));
    EXPECT_TRUE(FilterLists::parseTunnelWFPPermitExceptions(tunnel, parse(R"([true,"172.16.0.0/12"])").get()));
    EXPECT_TRUE(FilterLists::parseAdapterWFPDenyExceptions(tunnel, parse(R"(["192.168.9.0/24"])").get()));
    // A list of bad elements only replaces what was stored.
    EXPECT_TRUE(FilterLists::parseAdapterWFPDenyExceptions(tunnel, parse(R"([1,2])").get()));
    const TunnelPolicy::Snapshot stored = tunnel.snapshot();
    EXPECT_THAT(stored.deny, ElementsAre("10.1.0.0/16", "10.2.0.0/16"));
    EXPECT_THAT(stored.permit, ElementsAre("172.16.0.0/12"));
    EXPECT_TRUE(stored.lanAdapterDeny.empty());

    const std::string logged = logText();
    // The 5 in the first list and the 1 and 2 in the last one make three; the true in the permit
    // list has its own text.
    EXPECT_EQ(count(logged, "Warn: blocked cidr array element missing or not string, skipping"), 3u);
    EXPECT_EQ(count(logged, "Warn: permit cidr array element missing or not string, skipping"), 1u);
    // The closing parenthesis mark "(" is part of the match so that a longer list of ranges would
    // not pass.
    EXPECT_THAT(logged, HasSubstr("Debug: Setting tunnel ranges to: 10.0.0.0/8("));
    EXPECT_THAT(logged, HasSubstr("Debug: Setting permit ranges to: 172.16.0.0/12("));
    // Searching on from this line proves that the unchanged call still logs the list it sets, in
    // sorted order.
    const size_t noNew = logged.find("Debug: parseTunnelWFPDenyExceptions: no new deny ranges found");
    ASSERT_NE(noNew, std::string::npos);
    EXPECT_NE(logged.find("Debug: Setting deny ranges to: 10.1.0.0/16,10.2.0.0/16(", noNew), std::string::npos);
    EXPECT_EQ(count(logged, "no new"), 1u);
}

TEST_F(FilterListsTest, AdapterFiltersMergeTheBlockedRangesOfCompleteElements)
{
    const char* filters = R"([
        {"blockedCIDRs": ["10.1.0.0/16"]},
        {"adapterCIDR": "192.168.1.0/24", "blockedCIDRs": ["10.2.0.0/16", 7]},
        "adapter",
        {"adapterCIDR": "10.4.0.0/16", "blockedCIDRs": "10.3.0.0/16"},
        {"adapterCIDR": "10.4.0.0/16", "blockedCIDRs": ["10.5.0.0/16", "10.2.0.0/16"]}
    ])";
    EXPECT_TRUE(FilterLists::parseAdapterFilters(lzt, parse(filters).get()));
    EXPECT_THAT(lzt.snapshot().blackholes, ElementsAre("10.2.0.0/16", "10.5.0.0/16"));
    EXPECT_FALSE(FilterLists::parseAdapterFilters(lzt, parse(filters).get()));

    const std::string logged = logText();
    // Each count is 2 because the same document is parsed twice, with one such element in it.
    EXPECT_EQ(count(logged, "Warn: adapterCIDR isn't string or missing, skipping"), 2u);
    EXPECT_EQ(count(logged, "Warn: adapterFilters array object isn't an object"), 2u);
    EXPECT_EQ(count(logged, "Warn: blockedCIDRs isn't array or missing, skipping"), 2u);
    EXPECT_EQ(count(logged, "Debug: Setting lanZeroTrustFirewallRanges to: 10.2.0.0/16,10.5.0.0/16("), 2u);
    EXPECT_THAT(logged, Not(HasSubstr("no new")));
}

TEST_F(FilterListsTest, PortMapsChangeWithThePortOrderAndRenderEveryAddress)
{
    // Holds a repeated port, a port given as text, a protocol without an array and an address
    // without an object; the last two are left out with a warning.
    const char* first = R"({"B":{"tcp":[22]},"A":{"udp":["53"],"tcp":[80,443,80],"icmp":"8"},"C":[1]})";
    EXPECT_TRUE(FilterLists::parseInboundPortFilters(lzt, parse(first).get()));
    EXPECT_FALSE(FilterLists::parseInboundPortFilters(lzt, parse(first).get()));
    EXPECT_TRUE(FilterLists::parseInboundPortFilters(lzt, parse(R"({"A":{"tcp":[443,80]}})").get()));
    EXPECT_TRUE(FilterLists::parseOutboundPortFilters(lzt, parse(R"({"A":{"tcp":[80,443]}})").get()));
    EXPECT_EQ(lzt.snapshot().outbound.at("A").at("tcp"), (std::vector<uint16_t>{80, 443}));
    // Not an object: an empty map, which replaces the stored one.
    EXPECT_TRUE(FilterLists::parseOutboundPortFilters(lzt, parse("[]").get()));
    EXPECT_TRUE(lzt.snapshot().outbound.empty());

    const std::string logged = logText();
    // Addresses and protocols come out sorted, while ports keep the document's order and repeats:
    // 80, 443, 80.
    EXPECT_THAT(logged, HasSubstr("Debug: new input ZeroTrust port ranges: {A:[80/tcp,443/tcp,80/tcp,][53/udp,]B:[22/tcp,]}("));
    EXPECT_THAT(logged, HasSubstr("Debug: new input ZeroTrust port ranges: {A:[443/tcp,80/tcp,]}("));
    EXPECT_THAT(logged, HasSubstr("Debug: new output ZeroTrust port ranges: {A:[80/tcp,443/tcp,]}("));
    EXPECT_THAT(logged, HasSubstr("Debug: new output ZeroTrust port ranges: {}("));
    EXPECT_THAT(logged, HasSubstr("Warn: parsePortExceptions: exceptions of C are not an object, skipping"));
    EXPECT_THAT(logged, HasSubstr("Warn: parsePortExceptions: ports of protocol icmp are not an array, leaving the protocol out"));
    EXPECT_THAT(logged, HasSubstr("Warn: exception map is not an object, cannot parse"));
    // Three inbound calls but two lines: unlike the range lists, an unchanged port map logs no new
    // value.
    EXPECT_EQ(count(logged, "new input ZeroTrust port ranges"), 2u);
}

} // namespace
