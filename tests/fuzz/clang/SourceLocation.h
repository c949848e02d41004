// clang 14 lacks the built-in that the standard library's
// std::source_location needs, so <source_location> declares nothing for it;
// the fuzz build gives the agent's logger the same class from the older
// built-ins. Other compilers use the library's own.
#pragma once

#include <source_location>

#if !defined(__cpp_lib_source_location) && defined(__clang__)
namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             unsigned line = __builtin_LINE(), unsigned column = __builtin_COLUMN()) noexcept
    {
        source_location here;
        here.m_file = file;
        here.m_function = function;
        here.m_line = line;
        here.m_column = column;
        return here;
    }
    constexpr const char* file_name() const noexcept { return m_file; }
    constexpr const char* function_name() const noexcept { return m_function; }
    constexpr unsigned line() const noexcept { return m_line; }
    constexpr unsigned column() const noexcept { return m_column; }

private:
    const char* m_file = "";
    const char* m_function = "";
    unsigned m_line = 0;
    unsigned m_column = 0;
};
} // namespace std
#endif
