#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class Notifyer;
struct json_object;

// The local checks the back end can ask for. A check gets the server as a
// Notifyer, the list element's "params", its error code and the text to
// show; it returns 0 when the condition is fine and the error code when it
// is not, having told the front end (code 20).
class AnalyzerChecks {
public:
    using Callback = std::function<int(Notifyer&, json_object* params, int errorCode, const std::string& text)>;
    using Table = std::map<std::string, Callback>;
    using Conditions = std::vector<std::pair<std::string, std::function<bool()>>>;

    static constexpr const char* kDnsParameters = "SYSTEM\\CurrentControlSet\\Services\\DNS\\Parameters";

    // The six checks through the Notifyer and one flag check per condition.
    static Table table(const Conditions& conditions);

    static int checkConflictingServices(Notifyer& server, json_object* params, int errorCode, const std::string& text);
    static int checkDnsListenAddresses(Notifyer& server, json_object* params, int errorCode, const std::string& text);
    static int checkDnsForwarders(Notifyer& server, json_object* params, int errorCode, const std::string& text);
    static int checkNoDnsForwarder(Notifyer& server, json_object* params, int errorCode, const std::string& text);
    static int checkIpv6Enabled(Notifyer& server, json_object* params, int errorCode, const std::string& text);
    static int checkNeedsReboot(Notifyer& server, json_object* params, int errorCode, const std::string& text);
    // A check that fails while the condition holds; a passed one is shown too (code 30).
    static Callback flagAnalyzer(std::function<bool()> condition);

    static bool isInRfc1918Range(Notifyer& server, const std::string& address);
};
