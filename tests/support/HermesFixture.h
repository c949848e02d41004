/*
 * Puts a requester and a test's client on one message dispatcher, so that what the client sends
 * over the bus is answered from the local back end. SetUp makes the dispatcher and client but
 * leaves the requester to startHermes, which a test calls with its own options or device id
 * source. TearDown then cancels the requester's context and waits for it to stop.
 */
#pragma once

#include <memory>

#include "support/BackendFixture.h"
#include "agent/components/hermes/Hermes.h"
#include "agent/messenger/dispatcher/MessageDispatcher.h"
#include "agent/settings/Settings.h"

namespace backendtest {

// The requester serving its topics on a bus, in front of the local back end,
// with back-off delays in milliseconds instead of seconds.
class HermesFixture : public BackendFixture {
protected:
    using Hermes = kyv::agent::hermes::Hermes;

    void SetUp() override
    {
        BackendFixture::SetUp();
        dispatcher = std::make_shared<kyv::agent::dispatcher::MessageDispatcher>();
        client = kyv::agent::parceler::Parceler::New(dispatcher);
    }

    void TearDown() override
    {
        // Both members are still empty in a test that never called startHermes.
        if (cancelHermes) cancelHermes();
        if (hermes) {
            ASSERT_TRUE(hermes->Stopped()->waitFor(std::chrono::seconds(10)));
        }
    }

    static Hermes::Options fastOptions()
    {
        Hermes::Options options;
        options.backoff.unit = std::chrono::milliseconds(1);
        return options;
    }

    void startHermes(Hermes::Options options = fastOptions(),
                     Hermes::UDIDFunc udid = [] { return kyv::agent::settings::Settings::UDID(); })
    {
        hermes = std::make_shared<Hermes>(kyv::agent::parceler::Parceler::New(dispatcher),
                                          std::make_shared<kyv::agent::hermes::httpProvider>(api), udid, options);
        auto [ctx, cancel] = kyv::agent::Context::withCancel(kyv::agent::Context::background());
        // Kept before Start, so TearDown can cancel even when the start fails and the assertion
        // below leaves this function.
        cancelHermes = cancel;
        ASSERT_FALSE(hermes->Start(ctx));
    }

    std::shared_ptr<kyv::agent::dispatcher::MessageDispatcher> dispatcher;
    std::shared_ptr<kyv::agent::parceler::Parceler> client;
    std::shared_ptr<Hermes> hermes;
    kyv::agent::CancelFunc cancelHermes;
};

} // namespace backendtest
