/*
 * Lets an endpoint bind topics to its queue and post requests without knowing the routing class;
 * RequestBufferSize gives the capacity for the queue it registers.
 */
#pragma once

#include <any>
#include <cstddef>
#include <string>

#include "agent/messenger/messageTypes/DispatcherRequestMessage.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::messageTypes {

// What a bus endpoint sees of the dispatcher.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    virtual Error AddRequest(const std::string& topic, std::any request, ReplyQueuePtr reply) = 0;
    virtual Error RegisterTopicToHandle(const std::string& topic, RequestQueuePtr queue) = 0;
    virtual std::size_t RequestBufferSize() const = 0;
};

} // namespace kyv::agent::messageTypes
