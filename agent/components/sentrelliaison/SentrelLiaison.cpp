/*
 * Runs the bridge's HTTPS server on a thread of its own, from start-up to shutdown. That thread
 * waits for the device id, fetches the certificates over the bus, prepares the shared secrets and
 * only then starts a second thread that hunts for a port and serves. It then sleeps until shutdown
 * is called, the listener ends or the context is done, stops the server where needed and joins the
 * listener. One-shot signals link the threads: shutdownCalled asks for the end, and stopped
 * reports it.
 */
#include "agent/components/sentrelliaison/SentrelLiaison.h"

#include <openssl/crypto.h>
#include <rapidjson/document.h>

#include "agent/components/sentrelliaison/BridgeSecrets.h"
#include "agent/logger/Logger.h"
#include "agent/logger/PanicGuard.h"
#include "agent/messenger/broker/Waiter.h"
#include "agent/settings/Settings.h"
#include "platform/sockets/LoopbackSocket.h"

namespace kyv::agent::sentrelliaison {

namespace {

// Fires the signal on every way out of a thread, a failure included, before
// the panic guard ends the process.
struct FireOnExit {
    broker::OneShotPtr signal;
    ~FireOnExit() { signal->fire(); }
};

// Matches the start of the error text, so this wording must stay in step with the bus. If it no
// longer matched, the first early request would end runServer instead of being retried.
bool noHandlerYet(const Error& err)
{
    return err.text().rfind("request failed, no handler available for topic", 0) == 0;
}

// The three PEM texts of the connection-certificates document.
struct ConCerts {
    std::string Ca;
    std::string Cert;
    std::string Key;

    // Overwrites the private key before its memory is released, on the error returns of
    // certsToTLSCert as well as on success.
    ~ConCerts() { OPENSSL_cleanse(Key.data(), Key.size()); }
};

// A missing or null field is no error here and leaves its text empty; the key pair step is then
// what judges the result. Only a field of another type, such as a number, is refused.
Error decodeConCerts(const std::string& data, ConCerts& out)
{
    rapidjson::Document doc;
    doc.Parse(data.data(), data.size());
    if (doc.HasParseError()) return Error::make("invalid character in the JSON document at offset " + std::to_string(doc.GetErrorOffset()));
    if (!doc.IsObject()) return Error::make("json: cannot unmarshal the document into the certificates object");
    for (auto [name, field] : {std::pair{"ca", &out.Ca}, std::pair{"cert", &out.Cert}, std::pair{"key", &out.Key}}) {
        auto it = doc.FindMember(name);
        if (it == doc.MemberEnd() || it->value.IsNull()) continue;
        if (!it->value.IsString())
            return Error::make(std::string("json: cannot unmarshal a non-text value into the field \"") + name + "\"");
        field->assign(it->value.GetString(), it->value.GetStringLength());
    }
    return {};
}

} // namespace

SentrelLiaison::SentrelLiaison(std::shared_ptr<Requester> req, udider udid, getSharedPorter getSharedPort,
                               setSharedPorter setSharedPort, setSharedSecreter setSharedSecret,
                               broker::OneShotPtr shutdownCalled)
    : SentrelLiaison(std::move(req), std::move(udid), std::move(getSharedPort), std::move(setSharedPort),
                     std::move(setSharedSecret), std::move(shutdownCalled), Options{})
{
}

SentrelLiaison::SentrelLiaison(std::shared_ptr<Requester> req, udider udid, getSharedPorter getSharedPort,
                               setSharedPorter setSharedPort, setSharedSecreter setSharedSecret,
                               broker::OneShotPtr shutdownCalled, Options options)
    : req(std::move(req)), udid(std::move(udid)), getSharedPort(std::move(getSharedPort)),
      setSharedPort(std::move(setSharedPort)), setSharedSecret(std::move(setSharedSecret)),
      shutdownCalled(std::move(shutdownCalled)), options_(std::move(options))
{
}

// Wires the bridge to the real bus and the process settings; the other constructor arguments allow
// each of these to be replaced.
std::shared_ptr<SentrelLiaison> SentrelLiaison::New(std::shared_ptr<messageTypes::Dispatcher> dispatch)
{
    using settings::Settings;
    return std::make_shared<SentrelLiaison>(
        std::make_shared<ParcelerRequester>(parceler::Parceler::New(std::move(dispatch))), &Settings::UDID,
        &Settings::SharedPort, &Settings::SetSharedPort, &Settings::SetSharedSecret,
        std::make_shared<broker::OneShot>());
}

SentrelLiaison::~SentrelLiaison()
{
    // Only waits and does not ask for the end itself: unless shutdownCalled fires, the context
    // ends or the server stops, this blocks. The join is needed because the thread uses this
    // object's members.
    if (thread_.joinable()) thread_.join();
}

Error SentrelLiaison::Start(const ContextPtr& ctx)
{
    // Start returns at once, so later failures show only in the log and through stopped. That
    // signal fires after runServer has returned, when its local server is already destroyed.
    thread_ = logger::go("SentrelLiaison", [this, ctx] {
        FireOnExit fire{stopped};
        runServer(ctx);
    });
    return {};
}

void SentrelLiaison::runServer(const ContextPtr& ctx)
{
    // Declared before the listener thread, which holds a reference to it, and therefore must
    // outlive the join at the end of this method.
    BridgeServer server(setHTTPHandlers(), options_.limits);

    auto id = waitForUdid(ctx);
    if (id.err) {
        logger::error("runServer: failed to get UDID", {{"err", id.err}});
        return;
    }
    auto certs = certsToTLSCert(ctx);
    if (certs.err) {
        logger::error("runServer: failed to get certs", {{"err", certs.err}});
        return;
    }
    server.setCertificate(certs.value.certificate);
    // The bridge serves even without the secrets: it then refuses every request.
    setupSecrects(id.value, certs.value.ca);
    OPENSSL_cleanse(certs.value.ca.data(), certs.value.ca.size());

    auto listenerEnded = std::make_shared<broker::OneShot>();
    std::thread listener = logger::go("bridge listener", [this, &server, listenerEnded] {
        FireOnExit fire{listenerEnded};
        listenAndServeTLS(server);
    });

    logger::debug("runServer waiting...");
    broker::Waiter waiter;
    waiter.on(shutdownCalled).on(listenerEnded).on(ctx);
    // The condition is checked against the signals themselves, so one that fired before the wait
    // began is not missed.
    waiter.wait([&] { return shutdownCalled->fired() || listenerEnded->fired() || ctx->done(); });
    Error stopErr;
    // Tested first, so a requested shutdown is treated as such even if the listener has ended too.
    if (shutdownCalled->fired()) {
        logger::info("runServer: shutdown called");
        stopErr = server.shutdown(ctx);
    } else if (listenerEnded->fired()) {
        logger::error("runServer: listener ended");
    } else {
        logger::info("runServer: cancelled");
        // The context is already done here, so requests in progress get no further time; the
        // server's destructor ends what is left.
        stopErr = server.shutdown(ctx);
    }
    if (stopErr && !stopErr.is(BridgeServer::ErrServerClosed()))
        logger::error("runServer: server shutting down", {{"err", stopErr}});
    // Needed on each of the three ways out, since destroying a joinable std::thread terminates the
    // process.
    listener.join();
    logger::info("runServer: ending");
}

// Retries without a limit; only an id or the end of the context leaves the loop, the latter with
// the context's error.
Result<std::string> SentrelLiaison::waitForUdid(const ContextPtr& ctx)
{
    for (;;) {
        auto id = udid();
        if (!id.err) return id;
        logger::warn("waitForUdid: failed to get UDID waiting",
                     {{"err", id.err}, {"waittime", std::chrono::duration_cast<std::chrono::nanoseconds>(options_.udidWaitTime)}});
        if (ctx->waitFor(options_.udidWaitTime)) return {{}, ctx->err()};
    }
}

Result<SentrelLiaison::ServerCerts> SentrelLiaison::certsToTLSCert(const ContextPtr& ctx)
{
    BytesResult answer;
    for (;;) {
        answer = req->OAConCert(ctx, {}, false);
        if (!answer.err) break;
        // The configuration handler starts after the bridge; wait until it serves.
        if (noHandlerYet(answer.err) && !ctx->waitFor(options_.udidWaitTime)) continue;
        // When the context ended the wait for the handler, its error is reported instead of the
        // "no handler" one, which would hide the real reason.
        Error cause = noHandlerYet(answer.err) && ctx->done() ? ctx->err() : answer.err;
        return {{}, Error::make("certs: Failed to get certificates: " + cause.text(), cause)};
    }
    logger::debug("certs: got the data");

    ConCerts certs;
    Error decodeErr = decodeConCerts(answer.value, certs);
    // Wipes the raw answer, which holds the key, before the decode result is looked at, so that a
    // failed decode clears it too.
    OPENSSL_cleanse(answer.value.data(), answer.value.size());
    if (decodeErr) return {{}, Error::wrap("certs: Failed processing conCerts API data", decodeErr)};

    // The leaf first, then its issuer, as received; PEM blocks need a line
    // break between them.
    std::string chain = certs.Cert;
    // Without the break, the END line of one block and the BEGIN line of the next would run
    // together and the second could not be parsed.
    if (!chain.empty() && chain.back() != '\n') chain += '\n';
    chain += certs.Ca;
    auto pair = TlsCertificate::X509KeyPair(chain, certs.Key);
    if (pair.err) return {{}, Error::make("certs: Failed to create key pair " + pair.err.text(), pair.err)};
    return {{pair.value, certs.Ca}, {}};
}

// The auth value is set before the shared setting is attempted, so a failure in the second step
// leaves the first in force. If the auth value cannot be created, neither takes place.
Error SentrelLiaison::setupSecrects(const std::string& id, const std::string& ca)
{
    auto auth = BridgeSecrets::createAuthValue(id);
    if (auth.err) return Error::make("setupSecrects: failed to create auth value: " + auth.err.text(), auth.err);
    kyvAgentQuellixAuth = auth.value;
    OPENSSL_cleanse(auth.value.data(), auth.value.size());
    if (Error err = encryptAndSaveSharedSetting(id, ca))
        return Error::make("setupSecrects: failed to encrypt cert: " + err.text(), err);
    return {};
}

Error SentrelLiaison::encryptAndSaveSharedSetting(const std::string& id, const std::string& plainData)
{
    std::string mended = BridgeSecrets::mendLineFeeds(plainData);
    auto wrapped = BridgeSecrets::encryptAndEncodeForOldAgent(id, mended);
    // The mended copy is wiped as soon as it has been encrypted, ahead of the error check, so both
    // outcomes clear it.
    OPENSSL_cleanse(mended.data(), mended.size());
    if (wrapped.err)
        return Error::make("encryptAndSaveSharedSetting: Failed to encrypt and encode setting: " + wrapped.err.text(),
                           wrapped.err);
    // The setter logs its own failure; the bridge serves either way.
    setSharedSecret(wrapped.value);
    return {};
}

void SentrelLiaison::listenAndServeTLS(BridgeServer& server)
{
    // Replaced by the stored port on the hunt object's first use; on a later use 0 makes the walk
    // begin at 2000.
    int port = 0;
    // The range 2000 to 65535 has 63536 ports, so 65536 tries cover it fully before giving up.
    for (int attempt = 0; attempt < PortHunt::kTries; ++attempt) {
        auto next = options_.hunt->nextHTTPSPort(port, getSharedPort, setSharedPort);
        // Taken over before the error check, so that a port that could not be stored is passed
        // over; otherwise the next try would get the same one again.
        port = next.value;
        // "sharedPort" does not name this port, so the core could not find it there.
        if (next.err) {
            logger::error("listenAndServeTLS: failed to get http port", {{"err", next.err}});
            continue;
        }
        logger::info("listenAndServeTLS: Starting server:", {{"port", port}});
        // The listen call blocks while the server runs. A busy or refused port returns false here
        // and the loop moves on; any other result ends this thread's work, and its exit signal
        // wakes runServer.
        if (PortHunt::stopHTTPSPortHunt(server.listenAndServeTLS(kyv::platform::LoopbackSocket::localHost(), port))) return;
    }
    logger::error("listenAndServeTLS: ListenAndServe failed to find unused port");
}

} // namespace kyv::agent::sentrelliaison
