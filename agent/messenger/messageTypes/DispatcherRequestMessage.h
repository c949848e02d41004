#pragma once

#include <any>
#include <memory>
#include <string>

#include "agent/messenger/broker/BoundedQueue.h"

namespace kyv::agent::messageTypes {

// The one reply value of a request travels on a queue of capacity 1 made by
// the sender, so the server's put never waits even when nobody listens.
using ReplyQueue = broker::BoundedQueue<std::any>;
using ReplyQueuePtr = std::shared_ptr<ReplyQueue>;

// The envelope on a server queue.
struct DispatcherRequestMessage {
    std::string Topic;
    std::any Message;
    ReplyQueuePtr ResponseChan;
};

using RequestQueue = broker::BoundedQueue<DispatcherRequestMessage>;
using RequestQueuePtr = std::shared_ptr<RequestQueue>;

} // namespace kyv::agent::messageTypes
