#pragma once

#include <string_view>

namespace kyv::platform {

// A library loaded into the program, as LoadLibrary gives one on Windows;
// FreeLibrary happens when the object goes.
class LibraryModule {
public:
    // Where a bare library name is looked for.
    static constexpr const char* kSystemFolder = "C:\\Windows\\System32";

    // Loads the library at a Windows path; handle() is null when it could not be.
    explicit LibraryModule(std::string_view windowsPath);
    ~LibraryModule();
    LibraryModule(const LibraryModule&) = delete;
    LibraryModule& operator=(const LibraryModule&) = delete;

    const void* handle() const { return m_handle; }

private:
    void* m_handle = nullptr;
};

} // namespace kyv::platform
