/*
 * Carries requests from the bus to the back end and hands the replies back. Start registers this
 * object for its API topics and serves them on a separate thread; each operation then becomes a
 * GET, a POST or a file download. A call waits out its key's back-off, makes one attempt and
 * reports the outcome to the shared backoffManager, then returns or goes round again. Refusals by
 * the back end and expired attempts are normally retried, while other errors go straight to the
 * caller.
 */
#include "agent/components/hermes/Hermes.h"

#include <algorithm>
#include <filesystem>

#include "agent/file/PrivateTemp.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"
#include "agent/settings/Settings.h"
#include "agent/typedefs/ErrorRecords.h"
#include "platform/host/WinPath.h"

namespace kyv::agent::hermes {

namespace {

using typedefs::HTTPRequestError;

constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kJSON = "application/json";

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of one name or value; false for a broken escape.
bool unescape(std::string_view text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must exist: "%41" has size 3 and passes at i = 0, while "%4" has size 2
            // and is refused.
            if (i + 2 >= text.size()) return false;
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

// The empty check is needed because all_of is true for an empty range.
bool isVersion(const Bytes& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool endedByContext(const Error& err)
{
    return err.is(Context::deadlineExceeded()) || err.is(Context::canceled());
}

// The caller sees why its context ended in the cause.
BytesResult cancelled(const ContextPtr& ctx, const std::string& key)
{
    return {{}, Error::make(key + ": Request context was cancelled", ctx->err())};
}

} // namespace

// Splits the body at '&' and decodes both sides of the first '='. Repeated names collect their
// values in order, and a broken pair is dropped without an error: "a=1&b=%zz&a=2" gives a the
// values 1 and 2 and no b. Only a raw control character fails the whole body; an escaped one such
// as %0A passes and is decoded.
Result<httpapi::QueryParams> bodyToQueryParams(const Bytes& body)
{
    httpapi::QueryParams params;
    if (body.empty()) return {params, {}};
    const std::string url = "dummp?" + body;
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f)
            return {{}, Error::make("bodyToQueryParams: failed to parse url " + url +
                                    ": net/url: invalid control character in URL")};
    }
    std::string_view query(url);
    // Six is the length of "dummp?", so the two must change together.
    query.remove_prefix(6);
    // Text from the first '#' on counts as a URL fragment: "a=1#&b=2" yields only a.
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        std::string name;
        std::string value;
        // Without '=' the whole pair is the name and its value stays empty.
        if (!unescape(pair.substr(0, eq), name)) continue;
        if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), value)) continue;
        params[name].push_back(value);
    }
    return {params, {}};
}

std::shared_ptr<Hermes> Hermes::New(std::shared_ptr<messageTypes::Dispatcher> dispatch,
                                    std::shared_ptr<const httpapi::HTTPAPI> api)
{
    return std::make_shared<Hermes>(parceler::Parceler::New(std::move(dispatch)),
                                    std::make_shared<httpProvider>(std::move(api)), [] { return settings::Settings::UDID(); });
}

Hermes::Hermes(std::shared_ptr<parceler::Parceler> regHandler, std::shared_ptr<HTTPAPIer> httpapi, UDIDFunc udid)
    : Hermes(std::move(regHandler), std::move(httpapi), std::move(udid), Options{})
{
}

// bm is declared before options_ and so is initialised first, copying options.backoff before
// options is moved from. Swapping the two members would hand bm a moved-from value.
Hermes::Hermes(std::shared_ptr<parceler::Parceler> regHandler, std::shared_ptr<HTTPAPIer> httpapi, UDIDFunc udid,
               Options options)
    : bm(options.backoff), regHandler(std::move(regHandler)), httpapi(std::move(httpapi)), udid(std::move(udid)),
      options_(std::move(options))
{
}

// The serving thread uses this object through a plain pointer, so it must end before the members
// go. The join blocks until Serve returns.
Hermes::~Hermes()
{
    if (serving_.joinable()) serving_.join();
}

Error Hermes::Start(const ContextPtr& ctx)
{
    auto& p = *regHandler;
    // The list is built in full before the loop looks at its first element, so a failed
    // registration does not keep the later ones from running. The first error in list order is
    // returned.
    for (Error err : {p.RegisterOAAnalyzeAPI(this), p.RegisterOACertAPI(this), p.RegisterOAConCertAPI(this),
                      p.RegisterOAHomeAPI(this), p.RegisterOALZTAPI(this), p.RegisterOAUsersAPI(this),
                      p.RegisterOAOVPNAPI(this), p.RegisterOAPollTimeAPI(this), p.RegisterOAServerNameAPI(this),
                      p.RegisterOASubscriptionAPI(this), p.RegisterOATunnelWFPAPI(this), p.RegisterOAStatisticsAPI(this),
                      p.RegisterOAWireguardAPI(this), p.RegisterOAElasticfileAPI(this), p.RegisterOAIdentityAPI(this),
                      p.RegisterOAVersionAPI(this), p.RegisterOAVitalSignsAPI(this), p.RegisterOAUpdateAPI(this),
                      p.RegisterOADownloadAPI(this)}) {
        if (err) {
            // No serving thread will exist to fire this, and whoever waits on Stopped() would
            // otherwise hang.
            stopped->fire();
            return err;
        }
    }
    serving_ = logger::go("Hermes", [this, ctx] {
        regHandler->Serve(ctx, kConcurrency);
        stopped->fire();
    });
    return {};
}

// With no wait left this returns true without looking at the context, so an ended context is
// noticed only by the attempt itself or by a later wait.
bool Hermes::checkAndWaitOnExistingBackoff(const ContextPtr& ctx, const std::string& key)
{
    const auto wait = bm.CheckForExistingBackoff(key);
    logger::info("checkAndWaitOnExistingBackoff", {{"waittime", wait}, {"ctx", ctx->err() ? ctx->err().text() : "active"}, {"api", key}});
    if (wait == backoffManager::Clock::duration::zero()) return true;
    return !ctx->waitFor(wait);
}

// The key selects the back-off entry and the path is what gets requested. The body is parsed once,
// before the loop, so an unreadable one touches neither the network nor the back-off.
BytesResult Hermes::getAPI(const ContextPtr& ctx, const std::string& key, const std::string& path, const Bytes& body)
{
    auto params = bodyToQueryParams(body);
    if (params.err) return {{}, Error::make("getAPI: failed to parse body query params " + body + ": " + params.err.text())};
    return retryLoop(ctx, key, path, "getAPI", [&](const ContextPtr& attempt) -> Result<Bytes> {
        auto id = udid();
        // This error carries no cause, so retryLoop finds nothing to retry on and returns it at
        // once.
        if (id.err) return {{}, Error::make("getApiRemote: Fail: No UDID")};
        return httpapi->Get(attempt, id.value, path, params.value);
    });
}

BytesResult Hermes::postAPI(const ContextPtr& ctx, const std::string& key, const std::string& path, const Bytes& body,
                            const std::string& contentType)
{
    return retryLoop(ctx, key, path, "postAPI", [&](const ContextPtr& attempt) -> Result<Bytes> {
        auto id = udid();
        if (id.err) return {{}, Error::make("postApiRemote: failed to get UDID: " + id.err.text(), id.err)};
        return httpapi->Post(attempt, id.value, path, body, contentType);
    });
}

// Example: a refusal with RetryAfterSeconds 20 on a fresh key sets attempts to 1 and a date 20 s
// ahead; the next round waits that long, and a success then erases the entry. There is no limit on
// the number of rounds, so a caller that wants one must give its context a deadline.
BytesResult Hermes::retryLoop(const ContextPtr& ctx, const std::string& key, const std::string& path, const std::string& flow,
                              const std::function<Result<Bytes>(const ContextPtr&)>& remote)
{
    for (;;) {
        if (!checkAndWaitOnExistingBackoff(ctx, key)) return cancelled(ctx, key);
        logger::info(flow + ": request", {{"url", path}, {"api", key}});
        // The time limit is made anew for each attempt, so time spent waiting in the back-off does
        // not use it up.
        auto [attempt, cancel] = Context::withTimeout(ctx, options_.maxGetPostReqDuration);
        Result<Bytes> reply = remote(attempt);
        cancel();
        if (!reply.err) {
            bm.PassedRequest(key);
            return {reply.value, {}};
        }
        if (const auto* refused = reply.err.find<HTTPRequestError>()) {
            // The back end's answer for a device that has no certificate yet.
            if (key == "v1/agent/certificate" && refused->StatusCode == 403) {
                // Counted as a success, so the key is not held back further and the caller gets a
                // result without an error instead of endless retries.
                bm.PassedRequest(key);
                return {reply.value, {}};
            }
            bm.FailedRequest(key, refused->RetryAfterSeconds, reply.err);
            continue;
        }
        // This covers both the attempt's own time limit and the end of the caller's context. The
        // second case also counts as a failure, and the wait in a following round is what ends the
        // loop.
        if (endedByContext(reply.err)) {
            bm.FailedRequest(key, 0, reply.err);
            continue;
        }
        logger::info(flow + ": request failed returning error (not retrying)", {{"err", reply.err}});
        return {{}, reply.err};
    }
}

Result<std::string> Hermes::createTempFile()
{
    // Anyone else able to write the folder could plant or swap the installer.
    return file::PrivateTemp::Create(options_.downloadFolder, "kyveainstaller", "");
}

// The body is the link to fetch, and the result is the path of a temporary file that the caller
// then has to remove. One key serves all links, so a failure on one delays the others too. Each
// attempt writes to a new file.
BytesResult Hermes::downloadAPI(const ContextPtr& ctx, const Bytes& body)
{
    const std::string key = "downloadfile";
    for (;;) {
        if (!checkAndWaitOnExistingBackoff(ctx, key)) return cancelled(ctx, key);
        logger::info("downloadAPI: request", {{"url", body}, {"api", key}});
        Result<std::string> reply;
        auto id = udid();
        if (id.err) {
            reply.err = Error::make("downloadRemote: Fail: No UDID");
        } else if (auto temp = createTempFile(); temp.err) {
            reply.err = Error::make("downloadRemote: Failed to create temp file: " + temp.err.text());
        } else {
            logger::debug("downloadRemote: ", {{"tempfile", temp.value}});
            Error err = httpapi->DownloadFile(ctx, id.value, body, temp.value, options_.downloadTimeoutSeconds);
            if (err) {
                std::error_code ec;
                // Drops the partial file, since the next attempt creates its own; the error_code
                // form keeps a failed removal from throwing.
                std::filesystem::remove(platform::WinPath::toHost(temp.value), ec);
                // Wrapped rather than turned into text, so that the checks below still find the
                // refusal or the deadline inside. The two errors above are text only and are
                // therefore not retried.
                reply.err = Error::wrap("downloadRemote: Failed to download " + body, err);
            } else {
                reply.value = temp.value;
            }
        }
        if (!reply.err) {
            bm.PassedRequest(key);
            return {reply.value, {}};
        }
        if (const auto* refused = reply.err.find<HTTPRequestError>()) {
            bm.FailedRequest(key, refused->RetryAfterSeconds, reply.err);
            continue;
        }
        // Unlike in retryLoop, a cancelled context is not retried here and its error goes back
        // directly.
        if (reply.err.is(Context::deadlineExceeded())) {
            bm.FailedRequest(key, 0, reply.err);
            continue;
        }
        logger::info("downloadAPI: request failed returning error (not retrying)", {{"err", reply.err}});
        return {{}, reply.err};
    }
}

#define KYV_GET_ROW(Stem, key, path) \
    BytesResult Hermes::Stem(const ContextPtr& ctx, const Bytes& body) { return getAPI(ctx, key, path, body); }
// For these rows the back-off key is also the request path.
#define KYV_POST_ROW(Stem, key, contentType) \
    BytesResult Hermes::Stem(const ContextPtr& ctx, const Bytes& body) { return postAPI(ctx, key, key, body, contentType); }

// The keys must match the rows of MaxBackoffTimesInSecondsMap letter for letter, or the default
// cap applies. The first row shows why GET takes both: its path has a suffix that the key lacks.
KYV_GET_ROW(OAAnalyzeAPI, "v1/agent/analyzers", "v1/agent/analyzers/1")
KYV_GET_ROW(OACertAPI, "v1/agent/certificate", "v1/agent/certificate")
KYV_POST_ROW(OAConCertAPI, "v1/agent/conCerts", kJSON)
KYV_GET_ROW(OAHomeAPI, "v2/agent/home", "v2/agent/home")
KYV_POST_ROW(OALZTAPI, "v2/agent/lzt", kForm)
KYV_POST_ROW(OAUsersAPI, "v1/agent/users", kJSON)
KYV_POST_ROW(OAOVPNAPI, "v3/agent/ovpnfile", kForm)
KYV_GET_ROW(OAPollTimeAPI, "v1/agent/polltimes", "v1/agent/polltimes")
KYV_GET_ROW(OAServerNameAPI, "v1/agent/servername", "v1/agent/servername")
KYV_GET_ROW(OASubscriptionAPI, "v1/agent/subscription", "v1/agent/subscription")
KYV_POST_ROW(OATunnelWFPAPI, "v1/agent/tunnelWFP", kForm)
KYV_POST_ROW(OAStatisticsAPI, "v1/agent/connection/statistics", kJSON)
KYV_POST_ROW(OAWireguardAPI, "v1/agent/wireguardfile", kForm)
KYV_POST_ROW(OAElasticfileAPI, "v3/agent/elasticfile", kJSON)
KYV_GET_ROW(OAIdentityAPI, "v1/agent/identity", "v1/agent/identity")
KYV_POST_ROW(OAVitalSignsAPI, "v1/agent/vitalsigns", kJSON)
KYV_POST_ROW(OAUpdateAPI, "v1/agent/update", kJSON)

#undef KYV_GET_ROW
#undef KYV_POST_ROW

BytesResult Hermes::OAVersionAPI(const ContextPtr& ctx, const Bytes& body)
{
    // The body lands in the URL path, so only a version text may go there.
    if (!isVersion(body)) return {{}, Error::make("OAVersionAPI: the request body is not a version (digits and dots)")};
    // The key leaves the version out, so requests for different versions share one back-off. A
    // body of "1.2.3" ends the path and, having no '=', also becomes a query parameter with an
    // empty value.
    return getAPI(ctx, "v2/agent/version", "v2/agent/version/" + body, body);
}

BytesResult Hermes::OADownloadAPI(const ContextPtr& ctx, const Bytes& body)
{
    return downloadAPI(ctx, body);
}

} // namespace kyv::agent::hermes
