/*
 * Exercises the dispatcher that binds topics to request queues, without any server behind it.
 * Tests register the fixture's queue, send integers as requests and then pop the queue themselves
 * to see what arrived. Since nothing else drains the queue, its fill level is exactly what the
 * test has sent.
 */
#include <gtest/gtest.h>

#include <any>
#include <memory>

#include "support/AgentLogCapture.h"
#include "support/SimRootGuard.h"
#include "agent/messenger/dispatcher/MessageDispatcher.h"

using namespace kyv::agent;
using dispatcher::MessageDispatcher;

namespace {

class DispatcherTest : public ::testing::Test {
protected:
    SimRootGuard root;
    AgentLogCapture logs;
    MessageDispatcher dispatch;
    messageTypes::RequestQueuePtr queue =
        std::make_shared<messageTypes::RequestQueue>(MessageDispatcher::DispatcherRequestBufferSize);

    // The number travels as the message, so a later any_cast<int> can prove order. The reply queue
    // is a throwaway with one slot, as no test here answers.
    Error send(const std::string& topic, int n)
    {
        return dispatch.AddRequest(topic, n, std::make_shared<messageTypes::ReplyQueue>(1));
    }
};

TEST_F(DispatcherTest, SecondRegistrationFailsAndFirstBindingStays)
{
    ASSERT_FALSE(dispatch.RegisterTopicToHandle("oaHomeTopic", queue));
    auto other = std::make_shared<messageTypes::RequestQueue>(32);
    Error err = dispatch.RegisterTopicToHandle("oaHomeTopic", other);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "RegisterTopicToHandle: Topic attempting to register already exists in Dispatcher");

    ASSERT_FALSE(send("oaHomeTopic", 1));
    EXPECT_EQ(queue->size(), 1u);
    // The refused queue stays empty, which shows that the failed registration did not replace the
    // first binding.
    EXPECT_EQ(other->size(), 0u);
}

TEST_F(DispatcherTest, TheThirtyThirdRequestFailsAtOnceWithTheWarning)
{
    ASSERT_EQ(dispatch.RequestBufferSize(), 32u);
    ASSERT_FALSE(dispatch.RegisterTopicToHandle("oaHomeTopic", queue));
    for (int i = 0; i < 32; ++i) ASSERT_FALSE(send("oaHomeTopic", i)) << i;

    auto before = std::chrono::steady_clock::now();
    // With 32 slots taken and no reader, a push that waited would hang here; the time bound shows
    // that the call gives up instead.
    Error err = send("oaHomeTopic", 32);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "request failed, no handler available for topic oaHomeTopic");
    EXPECT_EQ(logs.count("AddRequest: failed to publish to responder due to full buffer"), 1);
    EXPECT_EQ(logs.count("topic=oaHomeTopic"), 1);

    // The queue kept the first 32, in order.
    for (int i = 0; i < 32; ++i) {
        auto envelope = queue->tryPop();
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->Topic, "oaHomeTopic");
        EXPECT_EQ(std::any_cast<int>(envelope->Message), i);
    }
}

TEST_F(DispatcherTest, AnUnboundTopicFailsWithoutTheWarning)
{
    Error err = send("nobodyTopic", 1);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "request failed, no handler available for topic nobodyTopic");
    EXPECT_EQ(logs.count("full buffer"), 0);
    // One line is still logged, so this failure differs from a full buffer in its wording, not by
    // being silent.
    EXPECT_EQ(logs.count("AddRequest: "), 1);
}

TEST_F(DispatcherTest, SeveralTopicsShareOneQueue)
{
    ASSERT_FALSE(dispatch.RegisterTopicToHandle("a", queue));
    ASSERT_FALSE(dispatch.RegisterTopicToHandle("b", queue));
    ASSERT_FALSE(send("a", 1));
    ASSERT_FALSE(send("b", 2));
    // Reading a shared queue, the envelope's Topic is what tells the two requests apart.
    EXPECT_EQ(queue->tryPop()->Topic, "a");
    EXPECT_EQ(queue->tryPop()->Topic, "b");
}

} // namespace
