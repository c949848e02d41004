#pragma once

#include <memory>

#include "agent/messenger/dispatcher/MessageDispatcher.h"

namespace kyv::agent::messenger {

// The bus handed to the component wiring: the one dispatcher of the process.
struct Messenger {
    std::shared_ptr<dispatcher::MessageDispatcher> Dispatcher;
};

} // namespace kyv::agent::messenger
