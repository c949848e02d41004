/*
 * Packs files and folder trees into a new zip archive with libzip and returns an error text, empty
 * on success. write() opens the archive, has addTree() enter each source under its own last name,
 * and closes it; after an error it discards the archive and removes the file.
 */
#include "ZipWriter.h"

#include <zip.h>

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string zipError(zip_t* archive)
{
    return zip_strerror(archive);
}

std::string addTree(zip_t* archive, const fs::path& source, const std::string& name)
{
    std::error_code ec;
    if (fs::is_directory(source, ec)) {
        if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
            return zipError(archive);
        std::vector<fs::path> children;
        for (const auto& entry : fs::directory_iterator(source, ec))
            children.push_back(entry.path());
        if (ec)
            return ec.message();
        // Directory iteration has no fixed order; sorting makes the entry order repeatable.
        std::sort(children.begin(), children.end());
        for (const auto& child : children) {
            if (std::string error = addTree(archive, child, name + "/" + child.filename().string()); !error.empty())
                return error;
        }
        return {};
    }
    zip_source_t* data = zip_source_file(archive, source.c_str(), 0, -1);
    if (!data)
        return zipError(archive);
    if (zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
        // The archive owns the source only once zip_file_add succeeds; until then it must be freed
        // here.
        zip_source_free(data);
        return zipError(archive);
    }
    return {};
}

} // namespace

std::string ZipWriter::write(const fs::path& archive, const std::vector<fs::path>& sources)
{
    int code = 0;
    // ZIP_EXCL refuses an archive that already exists, so the removal below never deletes an
    // earlier file.
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return text;
    }
    std::string error;
    for (const auto& source : sources) {
        // "logs/" has an empty filename, so its parent path "logs" supplies the entry name.
        fs::path plain = source.filename().empty() ? source.parent_path() : source;
        error = addTree(zip, plain, plain.filename().string());
        if (!error.empty())
            break;
    }
    // Files are read only when the archive is closed.
    if (error.empty() && zip_close(zip) == 0)
        return {};
    // The text must be read before zip_discard frees the archive.
    if (error.empty())
        error = zipError(zip);
    zip_discard(zip);
    std::error_code ec;
    fs::remove(archive, ec);
    return error;
}
