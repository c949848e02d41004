/*
 * Plays a front end towards the core: it sends a command, asks for the status or watches
 * notifications, and tells scripts by the exit code whether the awaited one came. Words are parsed
 * into Options first; then a FrontEnd finds the port in the registry, connects, greets, and
 * listens until a matcher accepts a message or the time runs out. Exit codes are 0 for success, 1
 * for no connection or no match, and 2 for wrong usage.
 */
#include "KyvsimVerb.h"

#include "platform/host/MachineNamespace.h"
#include "platform/registry/Registry.h"
#include "platform/sim/SimInstall.h"
#include "platform/sockets/LoopbackSocket.h"

#include <json-c/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {
using namespace kyv::platform;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "send CMD [NAME=TEXT|NAME:=JSON ...] [--until CODE [--state N]] [--wait SECONDS] | status [--wait SECONDS] | "
    "watch [--until CODE [--state N]] [--wait SECONDS] | address";

// The front end's side of the core's command socket: one greeting byte, then
// command lines (JSON, "\n") ending in a zero byte; each notification comes as
// its JSON text, "\n" and a zero byte.
constexpr char kFrontEndGreeting = 'G';
constexpr auto kDefaultWait = std::chrono::seconds(30);

int usage()
{
    std::cerr << "usage: kyvsim core " << kUsage << "\n";
    return 2;
}

// What parse made of the words after the sub-verb. A state is only ever set together with until,
// which the matching below relies on.
struct Options {
    std::vector<std::string> words;
    std::optional<int64_t> until;
    std::optional<int64_t> state;
    Clock::duration wait = kDefaultWait;
};

// The whole text must be the number: "12x" stops after 2 of 3 characters and gives none, as does a
// value too large for long long.
std::optional<int64_t> integerOf(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    size_t used = 0;
    try {
        const long long value = std::stoll(text, &used, 10);
        return used == text.size() ? std::optional<int64_t>(value) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Options> parse(const std::vector<std::string>& args)
{
    Options options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--until" && hasValue) {
            if (!(options.until = integerOf(args[++i])))
                return std::nullopt;
        } else if (arg == "--state" && hasValue) {
            if (!(options.state = integerOf(args[++i])))
                return std::nullopt;
        } else if (arg == "--wait" && hasValue) {
            try {
                size_t used = 0;
                const double seconds = std::stod(args[++i], &used);
                // Written as !(seconds > 0) so that "nan" is refused along with zero and negative
                // numbers; "5s" fails on the count of characters used.
                if (used != args[i].size() || !(seconds > 0))
                    return std::nullopt;
                // Fractions count: 0.5 becomes 500 milliseconds.
                options.wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        } else if (arg.rfind("--", 0) == 0) {
            // Also catches a known option that comes last without its value.
            return std::nullopt;
        } else {
            options.words.push_back(arg);
        }
    }
    // A state only narrows a code, so alone it would have nothing to narrow.
    if (options.state && !options.until)
        return std::nullopt;
    return options;
}

// A member that is absent or not an integer gives the missing value; the text "4" does not count
// as 4.
int64_t member(json_object* message, const char* name, int64_t missing = -1)
{
    json_object* value = nullptr;
    if (!json_object_object_get_ex(message, name, &value) || !json_object_is_type(value, json_type_int))
        return missing;
    return json_object_get_int64(value);
}

// The port the core listens on, as it published it in the registry.
std::optional<int> corePort()
{
    Registry::Value value;
    // A nonzero result is an error, such as no such value.
    if (Registry::getValue(SimInstall::kProductKey, "winCoreListPort", Registry::View::Native64, value))
        return std::nullopt;
    // Registry text may carry a terminating zero, which integerOf would refuse as an unread
    // character, so the text is cut at the first one.
    std::string text = value.data;
    if (const size_t nul = text.find('\0'); nul != std::string::npos)
        text.erase(nul);
    const auto port = integerOf(text);
    if (!port || *port <= 0 || *port > 65535)
        return std::nullopt;
    return static_cast<int>(*port);
}

// One connection to the core, closed with the object. open must succeed before sendCommand or
// listen, since it makes the socket and sends the greeting.
class FrontEnd {
public:
    ~FrontEnd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Connects and greets; false with the reason on standard error.
    bool open()
    {
        // A root with a gateway runs its services in the machine's namespace,
        // whose loopback is the core's.
        std::string problem;
        // Must come before the socket is made: a socket stays in the network namespace it was
        // created in.
        if (!MachineNamespace::enter(&problem)) {
            std::cerr << "kyvsim core: cannot enter the machine's namespace: " << problem << "\n";
            return false;
        }
        const auto port = corePort();
        if (!port) {
            std::cerr << "kyvsim core: the core is not listening (no usable \"winCoreListPort\" in the registry)\n";
            return false;
        }
        // The root's own loopback address: a core of another root that took
        // this port after ours ended is not reached.
        m_fd = LoopbackSocket::create();
        if (m_fd < 0 || LoopbackSocket::connectLoopback(m_fd, *port) != 0) {
            // Saved at once, because the output below may change errno.
            const int error = errno;
            std::cerr << "kyvsim core: cannot reach the core on " << LoopbackSocket::localHost() << ":" << *port << ": "
                      << std::strerror(error) << "\n";
            return false;
        }
        // The greeting has to be the first byte on the connection, ahead of any command.
        return write(std::string(1, kFrontEndGreeting));
    }

    // Only reads the command; the caller still owns it and must release it.
    bool sendCommand(json_object* command)
    {
        std::string block = json_object_to_json_string_ext(command, JSON_C_TO_STRING_PLAIN);
        block += '\n';
        // Appended as a character: the literal "\0" would count as an empty string and add
        // nothing.
        block += '\0';
        return write(block);
    }

    // Prints each notification as it comes (unless quiet) until one matches
    // or the time passes; true when one matched.
    template <typename Match>
    bool listen(Clock::time_point end, const Match& match, bool quiet = false)
    {
        // Each turn first uses up the complete messages in the buffer, then checks the time, then
        // waits for more. Messages already received are therefore still matched after the
        // deadline.
        for (;;) {
            // One read may bring several notifications or part of one. Only text up to a zero byte
            // is taken; the rest stays in m_buffer until its own zero arrives.
            for (size_t zero; (zero = m_buffer.find('\0')) != std::string::npos;) {
                std::string text = m_buffer.substr(0, zero);
                m_buffer.erase(0, zero + 1);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                // Null when the text is not JSON; it is then printed as it came and never matches.
                json_object* message = json_tokener_parse(text.c_str());
                const bool isObject = message && json_object_is_type(message, json_type_object);
                // One notification a line, in one spelling, for scripts to read.
                if (!quiet)
                    std::cout << (isObject ? json_object_to_json_string_ext(message, JSON_C_TO_STRING_PLAIN)
                                           : text.c_str())
                              << std::endl;
                // The matcher has to run before the release below, which may free the message.
                const bool matched = isObject && match(message);
                json_object_put(message);
                if (matched)
                    return true;
            }
            // Cut to whole milliseconds, so less than one left counts as time passed.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd waiter{m_fd, POLLIN, 0};
            const int ready = ::poll(&waiter, 1, static_cast<int>(left));
            if (ready < 0 && errno != EINTR)
                return false;
            // A timeout or an interrupted wait goes back to the top, where the time left is worked
            // out anew.
            if (ready <= 0)
                continue;
            char data[16384];
            const ssize_t n = ::recv(m_fd, data, sizeof data, 0);
            // 0 means the core closed its end, a negative number that the read failed; either one
            // ends the wait without a match.
            if (n <= 0) {
                std::cerr << "kyvsim core: the core closed the connection\n";
                return false;
            }
            m_buffer.append(data, static_cast<size_t>(n));
        }
    }

private:
    bool write(const std::string& bytes)
    {
        // send may take only part of the bytes, so the loop goes on from where it stopped.
        size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could
            // end the program before it says why.
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                std::cerr << "kyvsim core: sending to the core failed: " << std::strerror(errno) << "\n";
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    int m_fd = -1;
    // Bytes received but not yet used, kept across calls to listen.
    std::string m_buffer;
};

// NAME=TEXT adds a string member, NAME:=JSON a member of any type.
json_object* commandOf(int64_t cmd, const std::vector<std::string>& members)
{
    // The caller owns the result; null means a word was malformed. Command 7 with "name=a" and
    // "count:=3" becomes {"cmd":7,"name":"a","count":3}.
    json_object* command = json_object_new_object();
    json_object_object_add(command, "cmd", json_object_new_int64(cmd));
    for (const std::string& word : members) {
        // The first equals sign splits the word, so the value may hold more of them.
        const size_t equals = word.find('=');
        // Refuses a word without an equals sign or with an empty name ("=x", ":=x"). This also
        // makes the look at equals - 1 below valid.
        if (equals == std::string::npos || equals == 0 || (equals == 1 && word[0] == ':')) {
            json_object_put(command);
            return nullptr;
        }
        const bool raw = word[equals - 1] == ':';
        const std::string name = word.substr(0, raw ? equals - 1 : equals);
        const std::string value = word.substr(equals + 1);
        json_object* parsed = raw ? json_tokener_parse(value.c_str()) : json_object_new_string(value.c_str());
        // The parser returns null both for broken text and for the JSON value null, so the
        // spelling tells them apart.
        if (raw && !parsed && value != "null") {
            std::cerr << "kyvsim core: " << name << " is not JSON\n";
            json_object_put(command);
            return nullptr;
        }
        // The command takes over parsed, so releasing the command releases it too. A repeated name
        // replaces the earlier member, "cmd" included.
        json_object_object_add(command, name.c_str(), parsed);
    }
    return command;
}

int notSeen(const std::string& what, const Options& options)
{
    // Dividing by 1000.0 keeps the fraction: 1500 ms prints as 1.5.
    std::cerr << "kyvsim core: no " << what << " within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(options.wait).count() / 1000.0 << " s\n";
    return 1;
}

std::string asked(const Options& options)
{
    return "notification with code " + std::to_string(*options.until) +
        (options.state ? " and state " + std::to_string(*options.state) : "");
}

// Needs until to be set. Without a state, any state will do.
bool matchesAsked(const Options& options, json_object* message)
{
    return member(message, "code") == *options.until && (!options.state || member(message, "state") == *options.state);
}

int send(const Options& options)
{
    const auto cmd = options.words.empty() ? std::nullopt : integerOf(options.words[0]);
    if (!cmd)
        return usage();
    json_object* command = commandOf(*cmd, std::vector<std::string>(options.words.begin() + 1, options.words.end()));
    if (!command)
        return usage();
    FrontEnd core;
    // Taken before connecting, so the time spent on that counts towards the wait.
    const auto end = Clock::now() + options.wait;
    const bool sent = core.open() && core.sendCommand(command);
    // Released here for both outcomes, as the bytes are already sent or given up.
    json_object_put(command);
    if (!sent)
        return 1;
    // Without --until the command's acknowledgement is what is waited for.
    if (!options.until) {
        const bool acknowledged = core.listen(end, [&](json_object* message) {
            // Code 4 also has to name this command's number, so an acknowledgement of another
            // command is printed but does not end the wait.
            return member(message, "code") == 4 && member(message, "cmd") == *cmd;
        });
        return acknowledged ? 0 : notSeen("acknowledgement of command " + std::to_string(*cmd), options);
    }
    return core.listen(end, [&](json_object* message) { return matchesAsked(options, message); })
        ? 0
        : notSeen(asked(options), options);
}

// The names the front ends show, beside the numbers the protocol carries.
std::string phaseName(int64_t phase)
{
    static const char* const kNames[] = {"Startup", "Connecting", "Connected", "Paused"};
    // The range check keeps the index inside the four names; -1, the mark of a missing member,
    // gives "unknown".
    return phase >= 0 && phase < 4 ? kNames[phase] : "unknown";
}

std::string stateName(int64_t state)
{
    static const char* const kNames[] = {"Disconnected", "Connecting", "Connected", "Pausing", "Abnormally Disconnected",
                                         "Connection Failed", "Exiting service", "User Paused", "Ended"};
    // The bound must follow the table: nine names, states 0 to 8.
    return state >= 0 && state < 9 ? kNames[state] : "unknown";
}

int status(const Options& options)
{
    // A --state needs no test of its own, since parse refuses it without --until.
    if (!options.words.empty() || options.until)
        return usage();
    json_object* command = commandOf(0, {});
    FrontEnd core;
    const auto end = Clock::now() + options.wait;
    const bool sent = core.open() && core.sendCommand(command);
    json_object_put(command);
    if (!sent)
        return 1;
    int64_t phase = -1, step = -1, state = -1;
    bool unverified = false;
    // The status is the VPN state notification (code 0); an unverified device gets code 6 instead.
    const bool answered = core.listen(
        end, [&](json_object* message) {
            const int64_t code = member(message, "code");
            if (code == 6) {
                unverified = true;
                return true;
            }
            // Other notifications, and a code 0 without a usable state, are passed over and the
            // wait goes on.
            if (code != 0 || member(message, "state") < 0)
                return false;
            // A missing phase or step stays -1 and does not hold up the answer.
            phase = member(message, "phase");
            step = member(message, "phaseStep");
            state = member(message, "state");
            return true;
        },
        true);
    if (!answered)
        return notSeen("status", options);
    if (unverified)
        std::cout << "status: device not verified (code 6)" << std::endl;
    else
        std::cout << "status: phase " << phase << " (" << phaseName(phase) << ") step " << step << " state " << state
                  << " (" << stateName(state) << ")" << std::endl;
    return 0;
}

int watch(const Options& options)
{
    if (!options.words.empty())
        return usage();
    FrontEnd core;
    if (!core.open())
        return 1;
    // Here the time starts after connecting, unlike in send and status.
    const auto end = Clock::now() + options.wait;
    if (!options.until) {
        // Nothing ever matches, so this prints until the time passes or the connection ends, and
        // both count as success.
        core.listen(end, [](json_object*) { return false; });
        return 0;
    }
    return core.listen(end, [&](json_object* message) { return matchesAsked(options, message); })
        ? 0
        : notSeen(asked(options), options);
}

KyvsimVerb coreVerb("core", kUsage, [](const std::vector<std::string>& args) {
    if (args.empty())
        return usage();
    // Where the core listens, for a script that plays the core or reaches it.
    if (args[0] == "address") {
        // Answered before any option is parsed and without connecting, so it works while no core
        // runs.
        if (args.size() != 1)
            return usage();
        std::cout << LoopbackSocket::localHost() << "\n";
        return 0;
    }
    const auto options = parse(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!options)
        return usage();
    if (args[0] == "send")
        return send(*options);
    if (args[0] == "status")
        return status(*options);
    if (args[0] == "watch")
        return watch(*options);
    return usage();
});

} // namespace
