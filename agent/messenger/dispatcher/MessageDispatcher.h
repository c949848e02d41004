#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <shared_mutex>
#include <string>

#include "agent/messenger/messageTypes/Dispatcher.h"

namespace kyv::agent::dispatcher {

// The routing table of the bus: each topic is bound to the request queue of
// the one endpoint that serves it. Sending never waits on a queue: a burst
// beyond a queue's capacity fails at once instead of piling up.
class MessageDispatcher : public messageTypes::Dispatcher {
public:
    static constexpr std::size_t DispatcherRequestBufferSize = 32;

    // Bindings are never removed or replaced.
    Error RegisterTopicToHandle(const std::string& topic, messageTypes::RequestQueuePtr queue) override;
    Error AddRequest(const std::string& topic, std::any request, messageTypes::ReplyQueuePtr reply) override;
    std::size_t RequestBufferSize() const override { return DispatcherRequestBufferSize; }

private:
    std::string tableText() const;

    std::map<std::string, messageTypes::RequestQueuePtr> TopicChannels;
    mutable std::shared_mutex mu_;
};

} // namespace kyv::agent::dispatcher
