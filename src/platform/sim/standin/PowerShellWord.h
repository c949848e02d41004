#pragma once

#include <string>
#include <vector>

// One word of a PowerShell pipeline as the stand-in reads it.
struct PowerShellWord {
    std::string text;
    bool literal = false; // a quoted string, never a parameter name or operator
};

// The words of one command of a pipeline, its cmdlet first.
using PowerShellStage = std::vector<PowerShellWord>;
