/*
 * Routes requests through one topic map: senders share its lock, and only a registration takes it
 * exclusively.
 */
#include "agent/messenger/dispatcher/MessageDispatcher.h"

#include <mutex>

#include "agent/logger/Logger.h"

namespace kyv::agent::dispatcher {

Error MessageDispatcher::RegisterTopicToHandle(const std::string& topic, messageTypes::RequestQueuePtr queue)
{
    std::unique_lock lock(mu_);
    if (TopicChannels.count(topic))
        return Error::make("RegisterTopicToHandle: Topic attempting to register already exists in Dispatcher");
    TopicChannels.emplace(topic, std::move(queue));
    return {};
}

Error MessageDispatcher::AddRequest(const std::string& topic, std::any request, messageTypes::ReplyQueuePtr reply)
{
    std::shared_lock lock(mu_);
    auto it = TopicChannels.find(topic);
    if (it != TopicChannels.end()) {
        // Request and reply move into the envelope before the push is tried, so they are gone when
        // it fails. A full queue ends in the same error as an unknown topic; the log tells them
        // apart.
        if (it->second->tryPush({topic, std::move(request), std::move(reply)})) return {};
        logger::warn("AddRequest: failed to publish to responder due to full buffer", {{"topic", topic}});
    }
    logger::debug("AddRequest: ", {{"TopicChannels", tableText()}});
    return Error::make("request failed, no handler available for topic " + topic);
}

// Lists topics in key order as size/capacity, such as map[a:32/32 b:0/32] for a full and an empty
// queue.
std::string MessageDispatcher::tableText() const
{
    // Called under the read lock.
    std::string text = "map[";
    bool first = true;
    for (const auto& [topic, queue] : TopicChannels) {
        if (!first) text += ' ';
        first = false;
        text += topic + ":" + std::to_string(queue->size()) + "/" + std::to_string(queue->capacity());
    }
    return text + "]";
}

} // namespace kyv::agent::dispatcher
