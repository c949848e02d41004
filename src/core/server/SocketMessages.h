#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct json_object;

// The command numbers front ends send over the command socket.
enum socketCommands : int {
    cmdStatus = 0,
    cmdStart = 1,
    cmdStop = 2,
    cmdSetUDID = 3,
    cmdLogLevel = 4,
    cmdPauseBeats = 5,
    cmdEnableLocalLogging = 6,
    cmdSetUseLocalDns = 7,
    cmdRegister = 8,
    cmdRetryNow = 9,
    cmdReconnect = 10,
    cmdUpdateReady = 11,
    cmdQuit = 12,
    cmdZipLogs = 13,
    cmdCheckIdentity = 14,
    cmdSignOut = 15,
    cmdPauseLzt = 16,
    cmdOpenGlMissing = 17,
    cmdRegistrationResultRequest = 18,
    cmdUnlock = 19,
    cmdUninstallElastic = 20,
};

// The notification codes the core sends to its clients.
enum notifies : int {
    notifyStateChanged = 0,
    notifyStateWord = 1,
    notifyBytesUpdate = 2,
    notifyVpnIpChanged = 3,
    notifyCommandAck = 4,
    notifyHomeData = 5,
    notifyVerifyFailed = 6,
    notifyQuit = 7,
    notifyCorePaused = 8,
    notifyIpFailure = 9,
    notifyRegistrationResult = 10,
    notifyCommandError = 11,
    notifyConnectTime = 12,
    notifyNoInternet = 13,
    notifyMacAddress = 14,
    notifyFilescanPaused = 15,
    notifyCleaningUp = 16,
    notifyShowSupport = 17,
    notifyUpdateReady = 18,
    notifyUpdateQuality = 19,
    notifyAnalyzerFailed = 20,
    notifyMultipleUsers = 21,
    notifyLogsCopied = 22,
    notifyWaiting = 23,
    notifyMfaRequested = 24,
    notifyStartPaused = 25,
    notifyMfaEnabled = 26,
    notifyAuthLevelChanged = 27,
    notifyLztEnforcing = 28,
    notifyLztCanDisable = 29,
    notifyAnalyzerPassed = 30,
    notifySubscriptionData = 31,
    notifyLogsError = 32,
    notifyUpdateServers = 33,
    notifyLztEnabled = 34,
    notifyOperationResult = 35,
};

using JsonObjectPtr = std::shared_ptr<json_object>;

// Takes over one reference of a json-c object.
JsonObjectPtr adoptJson(json_object* object);

// One command line from a client: a JSON object with an integer "cmd".
struct SocketCommand {
    int cmd = 0;
    // "version" when it is a string (the front end's version text).
    std::optional<std::string> version;
    // "state", -1 when absent or not an integer.
    int64_t state = -1;
    JsonObjectPtr object;

    enum class ParseError { None, NotJson, NoCmd };
    // A line that is not a JSON object, or one without an integer "cmd",
    // gives no command and says which in error.
    static std::optional<SocketCommand> parse(const std::string& line, ParseError& error);
};

// The text of a notification as the core sends it: "code", "phase",
// "phaseStep", the code's own members built from value and text (text may be
// null; the codes that need one then carry an empty text), then "version".
std::string buildNotification(int code, int phase, int phaseStep, int64_t value, const char* text);

// A notification built from a caller's field map (MFA request, identity
// status): the fields first, then "code", "phase", "phaseStep"; no "version".
// Takes over the fields object; empty text when fields is null.
std::string buildFieldsNotification(int code, int phase, int phaseStep, JsonObjectPtr fields);
