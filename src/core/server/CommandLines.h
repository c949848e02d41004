#pragma once

#include <cstddef>
#include <string>

// Gathers what one command socket client sends into whole lines: a command
// its writes cut across receives is joined before anything parses or logs
// it, so no piece of it is ever read as a line of its own. A line longer than
// kMaxLine is dropped whole, up to and with its line break.
class CommandLines {
public:
    static constexpr size_t kMaxLine = 256 * 1024;

    struct Taken {
        // The complete lines now in hand, each with its "\n"; empty when none is.
        std::string lines;
        // How many over-long lines began to be dropped.
        size_t dropped = 0;
    };

    Taken add(const char* data, size_t size);

private:
    std::string m_partial;
    // The rest of an over-long line is skipped up to its line break.
    bool m_dropping = false;
};
