/*
 * Exercises the error chain and the cancellation contexts that the agent's calls pass around.
 * Errors are wrapped and then searched by type, by identity and for a recorded stack. Contexts are
 * built as parent and child, ended by cancel or deadline, and asked for their reason, which is
 * itself an Error compared with is(). The last test puts the agent's own error records through the
 * same chain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"

using namespace kyv::agent;
using namespace std::chrono_literals;

namespace {
// A minimal payload: Error::of takes a value with a text() member, and find<Record>() gets it back
// by its type.
struct Record {
    int code;
    std::string text() const { return "record " + std::to_string(code); }
};
} // namespace

TEST(AgentError, WrapKeepsChainAndTextOnlyCutsIt)
{
    Error base = Error::of(Record{7});
    Error wrapped = Error::wrap("SetCache", Error::wrap("encrypt", base));
    EXPECT_EQ(wrapped.text(), "SetCache: encrypt: record 7");
    // Two wraps lie around the record, so the search has to walk down the chain.
    ASSERT_NE(wrapped.find<Record>(), nullptr);
    EXPECT_EQ(wrapped.find<Record>()->code, 7);
    EXPECT_TRUE(wrapped.is(base));

    // wrapText keeps the words but drops the cause: the text still reads "record 7", yet neither
    // find nor is reaches the base error.
    Error cut = Error::wrapText("SetCache", base);
    EXPECT_EQ(cut.text(), "SetCache: record 7");
    EXPECT_EQ(cut.find<Record>(), nullptr);
    EXPECT_FALSE(cut.is(base));

    EXPECT_FALSE(Error());
    EXPECT_EQ(Error().text(), "");
    // Wrapping an empty error still yields text, with "<nil>" in the place of the cause, so
    // callers have to test for failure before they wrap.
    EXPECT_EQ(Error::wrap("op", Error()).text(), "op: <nil>");
}

TEST(AgentError, AnnotatedErrorRecordsStackFoundThroughWraps)
{
    // The stack belongs to the inner error and is found through the outer wrap; an error from make
    // carries none.
    Error e = Error::wrap("outer", Error::annotated("inner"));
    ASSERT_NE(e.stack(), nullptr);
    EXPECT_FALSE(e.stack()->frames().empty());
    EXPECT_EQ(Error::make("plain").stack(), nullptr);
}

TEST(AgentContext, CancelEndsChildrenButNotParent)
{
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withCancel(parent);
    auto [grandChild, cancelGrand] = Context::withTimeout(child, 1h);
    (void)cancelChild;
    (void)cancelGrand;

    // The callback may run on the thread that cancels, hence the atomic.
    std::atomic<bool> fired{false};
    grandChild->onDone([&] { fired = true; });
    EXPECT_FALSE(grandChild->done());

    std::thread t([c = cancelParent] { c(); });
    EXPECT_TRUE(grandChild->waitFor(5s));
    t.join();
    // The wait may return while the cancelling thread is still busy with callbacks, so the flag is
    // read after the join, when the cancel call has returned.
    EXPECT_TRUE(fired);
    EXPECT_TRUE(grandChild->err().is(Context::canceled()));
    // The cancel came from the top and passed through the middle context, which reports the same
    // reason as the lowest one.
    EXPECT_TRUE(child->err().is(Context::canceled()));
    EXPECT_FALSE(Context::background()->done());
}

TEST(AgentContext, ChildCancelLeavesParentRunning)
{
    // A null parent is accepted, and the context then ends by its own cancel.
    auto [parent, cancelParent] = Context::withCancel(nullptr);
    auto [child, cancelChild] = Context::withCancel(parent);
    cancelChild();
    EXPECT_TRUE(child->done());
    EXPECT_FALSE(parent->done());
    cancelParent();
    EXPECT_TRUE(child->err().is(Context::canceled()));
}

TEST(AgentContext, DeadlineTellsDeadlineExceeded)
{
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
    EXPECT_FALSE(ctx->err());
    ASSERT_TRUE(ctx->waitFor(5s));
    EXPECT_TRUE(ctx->err().is(Context::deadlineExceeded()));
    EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
    cancel(); // a later cancel keeps the first reason
    EXPECT_TRUE(ctx->err().is(Context::deadlineExceeded()));

    // A deadline that has already passed ends the context on creation, so no wait is needed.
    auto [past, cancelPast] = Context::withDeadline(nullptr, Context::Clock::now() - 1s);
    (void)cancelPast;
    EXPECT_TRUE(past->err().is(Context::deadlineExceeded()));

    // A child asking for a later deadline keeps the parent's.
    auto [child, cancelChild] = Context::withTimeout(ctx, 1h);
    (void)cancelChild;
    // The parent has already ended, so the child takes over its reason at once despite the hour it
    // asked for.
    EXPECT_TRUE(child->err().is(Context::deadlineExceeded()));
}

// The deadline thread sleeps towards the earliest deadline it knows: a
// sooner one made later, or the next one after the earliest went away, must
// still end its context.
TEST(AgentContext, EachDeadlineEndsItsContextWhateverCameBefore)
{
    auto [far, cancelFar] = Context::withTimeout(Context::background(), 1h);
    // The deadline in one hour is already known when this one of 30 ms is added, so the sleeping
    // thread has to be woken for it. The 30 s wait is only an upper bound, far below the hour.
    auto [soon, cancelSoon] = Context::withTimeout(Context::background(), 30ms);
    (void)cancelSoon;
    ASSERT_TRUE(soon->waitFor(30s));
    EXPECT_TRUE(soon->err().is(Context::deadlineExceeded()));
    EXPECT_FALSE(far->done());

    // The earliest ends by a cancel (and one by going away) before its
    // deadline; the one after it still comes.
    auto [cancelled, cancelCancelled] = Context::withTimeout(Context::background(), 20ms);
    // The result is discarded, so this context and its cancel function are gone before the 25 ms
    // are over. With the 20 ms one cancelled below, the 60 ms deadline is the next that has to
    // fire.
    Context::withTimeout(Context::background(), 25ms);
    auto [next, cancelNext] = Context::withTimeout(Context::background(), 60ms);
    (void)cancelNext;
    cancelCancelled();
    ASSERT_TRUE(next->waitFor(30s));
    EXPECT_TRUE(next->err().is(Context::deadlineExceeded()));
    // The cancel came before the 20 ms deadline and its reason stays, even though that time has
    // passed by now.
    EXPECT_TRUE(cancelled->err().is(Context::canceled()));
    EXPECT_FALSE(far->done());
    cancelFar();
}

#include "agent/typedefs/ErrorRecords.h"

using namespace kyv::agent::typedefs;

TEST(AgentErrorRecords, TextsAndLookupAlongTheChain)
{
    Error plain = serviceUnavailable(ServiceUnavailableReason::TavrinTimeoutReason, "back end did not answer");
    EXPECT_EQ(plain.text(), "back end did not answer");
    // A number without a name still gives a readable text.
    EXPECT_EQ(toString(static_cast<ServiceUnavailableReason>(9)), "Unknown Reason");
    EXPECT_EQ(toString(ServiceUnavailableReason::BackoffActiveReason), "Backoff Active");

    Error http = Error::of(HTTPRequestError{"busy", 0, 503, "https://api.example/v1/agent/home"});
    // The URL and the status code 503 come first and the message last; the retry delay of 0 is not
    // part of the text and is reached through find.
    EXPECT_EQ(http.text(), "Request: https://api.example/v1/agent/home failed: status code: 503: busy");
    // The HTTP error is handed over as the cause, so its text follows "failed: " and both records
    // can be found from the outermost wrap.
    Error unavailable = Error::wrap("OAHome", serviceUnavailable(ServiceUnavailableReason::TavrinErrorReason, "failed", http));
    EXPECT_EQ(unavailable.text(), "OAHome: failed: Request: https://api.example/v1/agent/home failed: status code: 503: busy");
    ASSERT_NE(unavailable.find<ServiceUnavailableError>(), nullptr);
    EXPECT_EQ(unavailable.find<ServiceUnavailableError>()->Reason, ServiceUnavailableReason::TavrinErrorReason);
    ASSERT_NE(unavailable.find<HTTPRequestError>(), nullptr);
    EXPECT_EQ(unavailable.find<HTTPRequestError>()->RetryAfterSeconds, 0);
}
