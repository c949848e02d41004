#pragma once

#include "support/ShellOutput.h"
#include "support/SimRootGuard.h"

#include <regex>
#include <sstream>
#include <string>

// ./run on the suite's build and the current root, with only the parts
// named (KYV_RUN_STEPS) and the options given; each wait guarded by a
// generous limit only.
struct RunScript {
    std::string output;
    int status = -1;

    static RunScript run(const std::string& steps, int limitSeconds = 300, const std::string& options = "")
    {
        RunScript result;
        const std::string command = "KYV_RUN_NO_BUILD=1 KYV_RUN_STEPS='" + steps + "' KYV_RUN_LIMIT=" +
            std::to_string(limitSeconds) + " KYV_BIN_DIR='" + SimRootGuard::binary("kyvsim").parent_path().string() +
            "' '" + KYV_TESTS_DIR + "/../run' " + options + " 2>&1";
        result.output = shellOutput(command, &result.status);
        return result;
    }

    // The line of step N ("N. ..."), empty when the run printed none.
    std::string stepLine(int step) const
    {
        const std::regex start("^" + std::to_string(step) + "\\. ");
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, start))
                return line;
        return {};
    }
};
