#pragma once

#include "support/ShellOutput.h"
#include "support/TestBackend.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace jobtest {

// The file part of a one-part multipart upload as the back end received it.
struct UploadedArchive {
    std::string fileName;
    std::string bytes;

    static UploadedArchive of(const TestBackend::Request& request)
    {
        UploadedArchive part;
        const std::string type = request.header("Content-Type").value_or("");
        const size_t at = type.find("boundary=");
        if (at == std::string::npos)
            return part;
        const std::string boundary = "\r\n--" + type.substr(at + 9);
        const std::string& body = request.body;
        const size_t name = body.find("filename=\"");
        const size_t start = body.find("\r\n\r\n");
        if (name == std::string::npos || start == std::string::npos)
            return part;
        part.fileName = body.substr(name + 10, body.find('"', name + 10) - name - 10);
        const size_t end = body.find(boundary, start + 4);
        part.bytes = body.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4);
        return part;
    }

    // What `unzip -l` lists of the bytes (kept at path meanwhile).
    std::string listing(const std::filesystem::path& path) const
    {
        std::ofstream(path, std::ios::binary) << bytes;
        return shellOutput("unzip -l '" + path.string() + "' 2>&1");
    }
    // One entry's text, through `unzip -p`.
    std::string entry(const std::filesystem::path& path, const std::string& name) const
    {
        std::ofstream(path, std::ios::binary) << bytes;
        return shellOutput("unzip -p '" + path.string() + "' '" + name + "'");
    }
};

} // namespace jobtest
