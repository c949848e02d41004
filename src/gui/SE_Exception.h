#pragma once

#include <cstdint>
#include <exception>
#include <string>

// A structured exception of the host, carried as a C++ exception around the
// event loop so that the entry can name it before the crash handler takes it.
class SE_Exception : public std::exception {
public:
    explicit SE_Exception(uint32_t code) : m_code(code) { }
    uint32_t code() const { return m_code; }
    const char* what() const noexcept override { return "structured exception"; }

private:
    uint32_t m_code;
};

// The name of the host's exception constant with that code, or
// "UNKNOWN EXCEPTION".
std::string exceptionCodeName(uint32_t code);
