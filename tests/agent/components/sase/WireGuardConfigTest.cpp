/*
 * Checks the path from the JSON document with its embedded INI text to the wireGuardConfig record,
 * and the refusals along the way. The helpers build a valid document in which a test replaces one
 * part, so a failure points at that part. The INI parser and the step from parsed sections to the
 * record are also called on their own, because they keep details that the full conversion hides.
 * The last test watches the log for key material.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/components/sase/WireGuardConfig.h"
#include "support/AgentLogCapture.h"

using namespace kyv::agent::sase;

namespace {

// 32 bytes each; the private one must never reach the log.
const std::string kPrivate = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
const std::string kPublic = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
const std::string kIni = "[Interface]\nPrivateKey=" + kPrivate + "\nAddress=10.66.0.2\nDNS=9.9.9.9\n[Peer]\nPublicKey=" + kPublic +
    "\nAllowedIPs=10.0.0.0/8, 192.168.0.0/16\n";

// Only line breaks and quotes are escaped, so the text must not hold backslashes or other control
// characters.
std::string json(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out + "\"";
}

// Ports and connect are inserted as raw JSON, which lets a case pass numbers or an empty array.
// Extra must start with its own comma, since it follows the last member directly.
std::string document(const std::string& ini, const std::string& extra = "", const std::string& ports = R"(["443","500"])",
                     const std::string& connect = R"(["198.18.0.1"])")
{
    return "{\"wireguard\":" + json(ini) + ",\"connection\":{\"connect\":" + connect + ",\"test\":[],\"Performance\":{}},"
                                                                                       "\"ports\":" +
        ports + ",\"NetworkMac\":[1]" + extra + "}";
}

} // namespace

TEST(WireGuardConfig, ConvertsADocumentIntoItsRecord)
{
    auto config = wireguardfileToConfig(document(
        kIni, R"(,"routes":["1.2.3.0 255.255.255.0 x"],"dns":["10.0.0.53"],"dnsSuffix":"corp","useLocalDns":true)"));
    ASSERT_FALSE(config.err) << config.err.text();
    // The INI writes a blank after the comma; the entries come out without it.
    EXPECT_EQ(config.value.AllowedIPs, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"}));
    EXPECT_EQ(config.value.DNS, (std::vector<std::string>{"10.0.0.53"}));
    EXPECT_EQ(config.value.DNSSuffix, "corp");
    EXPECT_EQ(config.value.EndpointIP, "198.18.0.1");
    EXPECT_EQ(config.value.EndpointPorts, (std::vector<int>{443, 500}));
    // The record holds the keys as decoded bytes, not as base64 text.
    EXPECT_EQ(config.value.PrivateKey[0], 0xC8);
    EXPECT_EQ(config.value.PublicKey[0], 0x1C);
    EXPECT_EQ(config.value.Routes, (std::vector<std::string>{"1.2.3.0 255.255.255.0 x"}));
    EXPECT_EQ(config.value.KYVIP, "10.66.0.2");
    EXPECT_TRUE(config.value.UseLocalDNS);

    // Absent members take their empty value; the INI's DNS key is not used.
    auto plain = wireguardfileToConfig(document(kIni));
    ASSERT_FALSE(plain.err) << plain.err.text();
    EXPECT_FALSE(plain.value.UseLocalDNS);
    EXPECT_TRUE(plain.value.DNS.empty());
}

TEST(WireGuardConfig, RefusesWhatItCannotUse)
{
    const std::string shortKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="; // 31 bytes
    struct Case {
        std::string name;
        std::string document;
        std::string text; // the refusal starts with this
    };
    // Ports are strings holding 1 to 65535: a sign, 0, 70000 and a service name are all refused,
    // and a bare JSON number already fails at unmarshalling. Some cases lack more than one thing
    // and so fix the order of the checks: without a private key and without a peer, the key is
    // reported first. An address line without "=" counts as no address, because the parser skips
    // such lines.
    const std::vector<Case> cases = {
        {"not JSON", "{", "wireguardfileToConfig: failed to unmarshal: "},
        {"ports as numbers", document(kIni, "", "[443]"), "wireguardfileToConfig: failed to unmarshal: json: cannot unmarshal number"},
        {"port with a sign", document(kIni, "", R"(["-1"])"), "wireguardfileToConfig: failed to parse Ports: "},
        {"port past 16 bits", document(kIni, "", R"(["70000"])"), "wireguardfileToConfig: failed to parse Ports: "},
        {"port 0", document(kIni, "", R"(["0"])"), "wireguardfileToConfig: failed to parse Ports: "},
        {"port not a number", document(kIni, "", R"(["https"])"), "wireguardfileToConfig: failed to parse Ports: "},
        {"no ports", document(kIni, "", "[]"), "wireguardfileToConfig: failed to find any Ports"},
        {"no gateway", document(kIni, "", R"(["443"])", "[]"), "wireguardfileToConfig: failed to find values in Connection.Connect"},
        {"no interface", document("[Peer]\nPublicKey=" + kPublic + "\nAllowedIPs=10.0.0.0/8\n"),
         "wireguardfileToConfig: failed to convert wireguard ini to config: wireguardINIToConfig: bad config - no interface section"},
        {"no private key", document("[Interface]\nAddress=10.66.0.2\n"), "wireguardINIToConfig: bad config - no privateKey"},
        {"short private key", document("[Interface]\nPrivateKey=" + shortKey + "\nAddress=10.66.0.2\n"),
         "wireguardINIToConfig: failed to decode private key: "},
        {"address without =", document("[Interface]\nPrivateKey=" + kPrivate + "\nAddress 10.66.0.2\n[Peer]\nPublicKey=" + kPublic),
         "wireguardINIToConfig: bad config - no address"},
        {"no peer", document("[Interface]\nPrivateKey=" + kPrivate + "\nAddress=10.66.0.2\n"), "wireguardINIToConfig: bad config - no peer"},
        {"bad public key", document("[Interface]\nPrivateKey=" + kPrivate + "\nAddress=1.2.3.4\n[Peer]\nPublicKey=***\n"),
         "wireguardINIToConfig: failed to decode public key: "},
        {"no allowed IPs", document("[Interface]\nPrivateKey=" + kPrivate + "\nAddress=1.2.3.4\n[Peer]\nPublicKey=" + kPublic),
         "wireguardINIToConfig: bad config - no allowedIPs"},
        {"line too long", document("# " + std::string(65535, 'x') + "\n" + kIni),
         "wireguardfileToConfig: failed to parse wireguard INI: parseWireguardfileWireguardINI: error reading config file: "},
    };
    for (const auto& c : cases) {
        // The overlong case is a comment of 65537 bytes, so the length limit holds even for lines
        // whose content would be ignored.
        auto config = wireguardfileToConfig(c.document);
        ASSERT_TRUE(config.err) << c.name;
        // The text is searched for anywhere in the message, so a case may give just the inner
        // error without the prefixes that outer steps add.
        EXPECT_NE(config.err.text().find(c.text), std::string::npos) << c.name << ": " << config.err.text();
    }
}

TEST(WireGuardConfig, ParsesTheIniDialect)
{
    const std::string compact = "[Interface]\nPrivateKey=k\nAddress=10.66.0.2\n[Peer]\nPublicKey=p\nAllowedIPs=a,,b\n";
    const std::string spaced = "# comment\r\n\n  [Interface]  \r\nPrivateKey = k\n   # indented comment\nAddress=   10.66.0.2\n"
                               "[Peer]\nPublicKey =p\nAllowedIPs = a,,b\n";
    // Both spellings must give equal maps: comments, blank lines, carriage returns and blanks
    // around headers, keys and values leave no trace.
    auto a = parseWireguardfileWireguardINI(compact);
    auto b = parseWireguardfileWireguardINI(spaced);
    ASSERT_FALSE(a.err);
    ASSERT_FALSE(b.err);
    EXPECT_EQ(a.value, b.value);

    // Keys before a header, a section that comes again, the first "=" and a longest allowed line.
    auto c = parseWireguardfileWireguardINI("top=1\n[S]\nx=1\n[T]\ny=2\n[S]\nz=a=b\nx=3\n[ S ]\nw=4\nlong=" +
                                            std::string(65535 - 5, 'v') + "\n");
    ASSERT_FALSE(c.err) << c.err.text();
    EXPECT_EQ(c.value[""].at("top"), "1");
    // A repeated [S] continues the earlier section instead of replacing it: x goes from 1 to 3,
    // while z is added beside it.
    EXPECT_EQ(c.value["S"].at("x"), "3");
    // Just the first "=" separates key and value, which matters for base64 keys that end in "=".
    EXPECT_EQ(c.value["S"].at("z"), "a=b");
    // Blanks inside the brackets belong to the name, so "[ S ]" is a different section from "[S]".
    EXPECT_EQ(c.value[" S "].at("w"), "4");
    // The line is 65535 bytes long; "long=" takes 5 and leaves 65530 for the value.
    EXPECT_EQ(c.value[" S "].at("long").size(), 65530u);

    wireGuardConfig config;
    auto ini = parseWireguardfileWireguardINI(compact);
    // The placeholders k and p suffice for the parser but are no 32-byte keys, so real ones
    // replace them before the conversion.
    ini.value["Interface"]["PrivateKey"] = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
    ini.value["Peer"]["PublicKey"] = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
    ASSERT_FALSE(wireguardINIToConfig(ini.value, config));
    // The empty entry between the two commas survives here, and "a" and "b" pass although they are
    // no networks: this step splits the list without judging its entries.
    EXPECT_EQ(config.AllowedIPs, (std::vector<std::string>{"a", "", "b"}));
}

TEST(WireGuardConfig, KeepsKeysOutOfTheLog)
{
    // The capture must exist before the first parse to see its warnings.
    AgentLogCapture log;
    // A key line without "=" is skipped with a warning that names only its line.
    auto ini = parseWireguardfileWireguardINI("[Interface]\n\nPrivateKey " + kPrivate.substr(0, 43) + "\n");
    ASSERT_FALSE(ini.err);
    // Cutting the key to 43 characters drops its final "=". With it, the line would count as a key
    // with a value and no warning would come.
    EXPECT_EQ(log.count("Invalid line format in config file"), 1);
    EXPECT_EQ(log.count("line=3"), 1);
    auto config = wireguardfileToConfig(document(kIni));
    ASSERT_FALSE(config.err);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kPrivate.substr(0, 12)), std::string::npos) << line;
}
