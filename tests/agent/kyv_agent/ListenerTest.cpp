/*
 * Runs KYVListener::Execute against a hand-fed request queue and checks the service states it
 * reports, its return pair and its log lines. Execute blocks the calling thread until the run
 * ends, so stop requests are queued beforehand or sent from a second thread. The fixture supplies
 * the worker and the reporter, and records each reported state with its time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/AgentLogCapture.h"
#include "agent/kyv_agent/kyvservice/KYVListener.h"
#include "support/SimRootGuard.h"

using namespace kyv::agent;
using namespace std::chrono_literals;
using kyvservice::ChangeRequest;
using kyvservice::ChangeRequests;
using kyvservice::KYVListener;
using kyvservice::Status;
using SCM = kyv::platform::ServiceControlManager;

namespace {

class ListenerTest : public ::testing::Test {
protected:
    SimRootGuard root;
    AgentLogCapture logs;
    std::shared_ptr<ChangeRequests> requests = std::make_shared<ChangeRequests>(16);
    // Guards the reports: Execute adds to them through the reporter while a test's control thread
    // may be polling states().
    std::mutex mu;
    std::vector<std::pair<uint32_t, std::chrono::steady_clock::time_point>> reports;
    std::atomic<bool> workerSawCancel{false};

    kyvservice::StatusReporter reporter()
    {
        return [this](const Status& s) {
            std::lock_guard lock(mu);
            reports.emplace_back(s.currentState, std::chrono::steady_clock::now());
        };
    }
    std::vector<uint32_t> states()
    {
        std::lock_guard lock(mu);
        std::vector<uint32_t> out;
        for (auto& r : reports) out.push_back(r.first);
        return out;
    }
    // Blocks until its context is cancelled, then leaves a flag. A test using it can finish only
    // if the listener cancels the worker, and the flag proves that it did.
    kyvservice::KyvService waitingWorker()
    {
        return {[this](const ContextPtr& ctx) {
            ctx->wait();
            workerSawCancel = true;
            return Error{};
        }};
    }
    void send(uint32_t cmd)
    {
        ChangeRequest r;
        r.Cmd = cmd;
        // The result of the push is not looked at; a test sends at most two requests, well within
        // the queue's 16 places.
        requests->tryPush(r);
    }
};

TEST_F(ListenerTest, AStopRequestCancelsTheWorker)
{
    KYVListener listener(waitingWorker(), 0ms);
    // Queued before Execute starts, so the request is waiting when the listener looks and no
    // second thread is needed.
    send(SCM::kControlStop);
    auto [specific, code] = listener.Execute({"KYVAgentV2"}, requests, reporter());
    EXPECT_FALSE(specific);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(workerSawCancel.load());
    EXPECT_EQ(states(), (std::vector<uint32_t>{SCM::kStartPending, SCM::kRunning, SCM::kStopPending, SCM::kStopPending}));
    EXPECT_EQ(logs.count("Execute management routine Stop/Shutdown"), 1);
}

TEST_F(ListenerTest, InterrogateReportsTwiceOneSecondApart)
{
    KYVListener listener(waitingWorker(), 0ms);
    std::thread control([&] {
        // After the running report, so both answers show it.
        for (int i = 0; i < 200 && states().size() < 2; ++i) std::this_thread::sleep_for(5ms);
        send(SCM::kControlInterrogate);
        send(SCM::kControlStop);
    });
    // Runs here while the control thread feeds the queue; the join below comes after the stop
    // request has ended the run.
    listener.Execute({"KYVAgentV2"}, requests, reporter());
    control.join();
    EXPECT_EQ(states(), (std::vector<uint32_t>{SCM::kStartPending, SCM::kRunning, SCM::kRunning, SCM::kRunning,
                                               SCM::kStopPending, SCM::kStopPending}));
    // Taken after states() has returned, because that method locks the same mutex, which is not
    // recursive.
    std::lock_guard lock(mu);
    // Report 1 is the normal running report; 2 and 3 are the two answers. The 950 ms bound allows
    // a little timer slack below one second.
    EXPECT_GE(reports[3].second - reports[2].second, 950ms);
}

TEST_F(ListenerTest, AWorkerReturningOnItsOwnEndsTheServiceWithoutAStopRequest)
{
    // This worker returns at once and nothing is queued, so the end of the run must come from the
    // worker itself.
    KYVListener listener({[](const ContextPtr&) { return Error{}; }}, 0ms);
    auto [specific, code] = listener.Execute({"KYVAgentV2"}, requests, reporter());
    EXPECT_FALSE(specific);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(states().back(), SCM::kStopPending);
    EXPECT_EQ(logs.count("Execute management routine Exiting because Execute context was cancelled."), 1);

    // A worker that ended on a failure makes the run a failed one.
    KYVListener failing({[](const ContextPtr&) { return Error::make("certs: Failed to get certificates"); }}, 0ms);
    // The queue and the list of reports are shared with the first run, so just the returned pair
    // is checked here.
    auto [failed, failedCode] = failing.Execute({"KYVAgentV2"}, requests, reporter());
    EXPECT_TRUE(failed);
    EXPECT_EQ(failedCode, KYVListener::kWorkerFailed);
}

TEST_F(ListenerTest, AnUnexpectedControlIsLoggedAndIgnored)
{
    KYVListener listener(waitingWorker(), 0ms);
    send(SCM::kControlPause);
    // The stop still takes effect, which shows that the listener went on reading requests after
    // the one it refused.
    send(SCM::kControlStop);
    listener.Execute({"KYVAgentV2"}, requests, reporter());
    EXPECT_EQ(logs.count("Execute management routine: unexpected control request"), 1);
    EXPECT_TRUE(workerSawCancel.load());
}

} // namespace
