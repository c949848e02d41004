#include <string>
#include <vector>

#include "agent/kyv_agent/Startup.h"

int main(int argc, char** argv)
{
    return kyv::agent::worker::agentMain(std::vector<std::string>(argv, argv + argc));
}
