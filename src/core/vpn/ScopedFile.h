#pragma once

#include <string>
#include <utility>

// Holds a file with a secret in it for the length of one scope: written
// once, deleted when the holder goes. The file is made new with access for
// the service's own account only, so a file planted at the path in advance
// (or a link there) is replaced, never written through.
class ScopedFile {
public:
    // A Windows path text.
    explicit ScopedFile(std::string path) : m_path(std::move(path)) { }
    ~ScopedFile();
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    // Writes text unchanged, LF becoming CR LF as a text file has it; on
    // failure logs it and forgets the path, so that nothing is deleted later.
    void write(const std::string& text);
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};
