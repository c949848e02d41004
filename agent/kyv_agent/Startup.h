#pragma once

#include <string>
#include <vector>

namespace kyv::agent::worker {

// The test failure option: ends the process through the panic guard when
// the registry asks for it.
void panicIfAble();

// The whole program: log writer, banner line, test failure option, service
// host. Returns the exit code.
int agentMain(const std::vector<std::string>& args);

} // namespace kyv::agent::worker
